#include "common/box_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <system_error>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/account_file.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/line_reader.h"

namespace kovax {

namespace {

constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool IsForbiddenInName(unsigned char c) {
    return c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr;
}

std::string SafeNamePart(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (IsForbiddenInName(static_cast<unsigned char>(c))) c = '_';
    return out;
}

std::string SystemText(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// The header block of a stored message, lines joined by LF, at most about
// kMaxHeaderBlock bytes.
bool ReadHeaderBlock(const std::string& path, std::string& block) {
    LineReader reader;
    if (!reader.Open(path)) return false;
    std::string line;
    while (block.size() < kMaxHeaderBlock && reader.ReadLine(line) && !line.empty()) {
        block += line;
        block += '\n';
    }
    return true;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool IsTemporaryName(std::string_view name) {
    constexpr size_t kTail = 6;  // what OpenUniqueFile puts after the prefix
    if (name.size() < kTail + 3 || name.front() != '.') return false;
    const char separator = name[name.size() - kTail - 1];
    if (separator != '.' && separator != '_') return false;
    for (size_t i = name.size() - kTail; i < name.size(); ++i)
        if (!IsAsciiAlnum(name[i])) return false;
    return true;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& dir,
                                                const std::function<bool(std::string_view name)>& owned,
                                                const std::function<bool(const std::string& name)>& committed) {
    std::vector<std::string> removed;
    const OpenDirectory box(dir.empty() ? "." : dir);
    std::vector<DirEntry> entries;
    if (box.Fd() < 0 || !ListDirectory(dir.empty() ? "." : dir, "*", entries, false, false)) return removed;
    const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
    // The other names of each file, looked up once for all temporary files:
    // a killed page build may leave thousands of linked members.
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> linkedNames;
    bool linksListed = false;
    const auto listLinks = [&] {
        linksListed = true;
        for (const DirEntry& other : entries) {
            struct stat twin {};
            if (!other.isDirectory && !IsTemporaryName(other.name) &&
                ::fstatat(box.Fd(), other.name.c_str(), &twin, AT_SYMLINK_NOFOLLOW) == 0 && twin.st_nlink > 1)
                linkedNames[{twin.st_dev, twin.st_ino}].push_back(other.name);
        }
    };
    for (const DirEntry& e : entries) {
        if (e.isDirectory || !IsTemporaryName(e.name) || !owned(e.name)) continue;
        struct stat st {};
        if (::fstatat(box.Fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (changed > cutoff) continue;
        // ".NAME.XXXXXX" was made for NAME.
        const std::string madeFor = e.name.substr(1, e.name.size() - 8);
        if (st.st_nlink > 1 && !committed(madeFor)) {
            if (!linksListed) listLinks();
            const auto twins = linkedNames.find({st.st_dev, st.st_ino});
            if (twins != linkedNames.end())
                for (const std::string& other : twins->second)
                    if (::unlinkat(box.Fd(), other.c_str(), 0) == 0) removed.push_back(other);
        }
        if (::unlinkat(box.Fd(), e.name.c_str(), 0) == 0) removed.push_back(e.name);
    }
    return removed;
}

std::string MakeDateKey(std::string_view dateText, int currentYear) {
    // The field widths bound every buffer; a scan stops at the first mismatch
    // and leaves the remaining fields empty, which is what the key is made of.
    char weekday[4] = {}, day[3] = {}, month[4] = {}, year[5] = {};
    char hour[3] = {}, minute[3] = {}, second[3] = {};
    const std::string text(dateText);  // sscanf needs the terminating NUL
    std::sscanf(text.c_str(), "%3s, %2s %3s %4s %2s:%2s:%2s", weekday, day, month, year, hour,
                minute, second);

    std::string monthName(month);
    for (char& c : monthName) c = ToUpperAscii(c);
    const size_t at = kMonths.find(monthName);
    std::string monthNumber = "+++";
    if (at != std::string_view::npos) {
        const int number = int(at / 3) + 1;
        monthNumber = {char('0' + number / 10), char('0' + number % 10)};
    }

    std::string dayText(day);
    if (dayText.size() < 2) dayText.insert(0, "0");

    std::string yearText(year);
    if (yearText.size() < 4) {
        const std::string now = std::to_string(currentYear);
        const std::string padded = std::string(now.size() < 4 ? 4 - now.size() : 0, '0') + now;
        yearText.insert(0, padded.substr(0, 4 - yearText.size()));
    }
    return yearText + monthNumber + dayText + hour + minute + second;
}

std::string MakeDateKey(std::string_view dateText) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return MakeDateKey(dateText, local.tm_year + 1900);
}

std::string StoredName(std::string_view dateKey, std::string_view identifier, int k,
                       std::string_view extension) {
    char suffix[16] = "";
    if (k > 1) std::snprintf(suffix, sizeof suffix, "_%03d", k);
    const size_t fixed = dateKey.size() + 1 + std::strlen(suffix) + extension.size();
    // A name the file system cannot take would leave the message on the server
    // for good, and one whose page cannot be named would never be shown; a
    // shortened identifier still stores it. Names cut alike differ in the hash
    // FitFileName puts in.
    const size_t room = fixed < kMaxStoredName ? kMaxStoredName - fixed : 0;
    return SafeNamePart(dateKey) + "_" + SafeNamePart(FitFileName(identifier, room)) + suffix +
           SafeNamePart(extension);
}

bool HasStoredNameShape(std::string_view name) {
    const size_t dot = name.rfind('.');
    const std::string base = ToLower(name.substr(0, dot == std::string_view::npos ? name.size() : dot));
    if (base.starts_with("no_date_")) return true;
    // Month digits, or "+++" for a month MakeDateKey does not know.
    size_t monthEnd = 0;
    if (base.size() > 6 && base.compare(4, 3, "+++") == 0) {
        monthEnd = 7;
    } else if (base.size() > 5) {
        const int month = (base[4] - '0') * 10 + (base[5] - '0');
        if (base[4] >= '0' && base[4] <= '1' && base[5] >= '0' && base[5] <= '9' && month >= 1 && month <= 12)
            monthEnd = 6;
    }
    if (monthEnd == 0) return false;
    // Day (one or two bytes), then hour, minute and second (none to two each),
    // then the "_" before the identifier; a byte of the key may itself be "_".
    for (size_t i = monthEnd + 1; i <= monthEnd + 8 && i < base.size(); ++i)
        if (base[i] == '_') return true;
    return false;
}

bool IsReservedBoxName(std::string_view name, std::string_view messagePattern) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    if (name.empty() || name.front() == '.') return true;
    const std::string lower = ToLower(name);
    for (const char* own : {kSummaryFileName, kCounterFileName, kUserLockFileName, kAccountFileName})
        if (lower == own) return true;
    if (MatchesPattern(std::string(messagePattern), lower, true)) return true;
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view extension = std::string_view(lower).substr(dot + 1);
    // The user pages refuse to serve every lock, and every page of a stored
    // shape in either spelling: a part written under such a name could never
    // be opened from its link.
    if (extension == "lock") return true;
    const bool boxExtension = extension == "eml" || extension == "htm" || extension == "html" ||
                              extension == "hdr" || extension == "lst";
    return boxExtension && HasStoredNameShape(lower);
}

BoxStore::BoxStore(std::string boxDir, std::string extension, std::string tempPrefix, FailureRecord& failures)
    : dir_(std::move(boxDir)),
      extension_(std::move(extension)),
      tempPrefix_("." + std::move(tempPrefix)),
      failures_(failures) {
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
}

BoxStore::~BoxStore() {
    FinishCommit();
    Discard();
    for (const std::string& path : queued_) ::unlink(path.c_str());
}

bool BoxStore::Open() {
    dirFd_.Reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_.Valid()) {
        failures_.Note(SystemText("cannot open the box", dir_, errno));
        return false;
    }
    // One still linked under a stored name was stored; only its temporary name goes.
    RemoveStaleTemporaries(
        dir_, [&](std::string_view name) { return name.starts_with(tempPrefix_); },
        [](const std::string&) { return true; });
    return true;
}

bool BoxStore::Begin() {
    Discard();
    // In the box itself, so the final move is a link within one file system;
    // the leading dot keeps it out of "*.eml" listings.
    const int fd = OpenUniqueFile(dir_, tempPrefix_, current_);
    if (fd < 0) {
        failures_.Note(SystemText("cannot create a file in", dir_, errno));
        current_.clear();
        return false;
    }
    writer_.Adopt(fd);
    return true;
}

bool BoxStore::Finish(int64_t bytes) {
    if (current_.empty()) return false;
    if (!writer_.Close()) {
        failures_.Note("writing " + current_ + " failed: " + std::strerror(errno));
        Discard();
        return false;
    }
    queued_.push_back(std::move(current_));
    current_.clear();
    queuedBytes_ += bytes;
    return true;
}

void BoxStore::Discard() {
    if (current_.empty()) return;
    writer_.Close();
    ::unlink(current_.c_str());
    current_.clear();
}

bool BoxStore::BatchFull() const {
    return queued_.size() >= kStoreBatchMessages || queuedBytes_ >= kStoreBatchBytes;
}

std::vector<bool> BoxStore::Commit() {
    std::vector<bool> stored = CommitPaths(queued_, failures_);
    queued_.clear();
    queuedBytes_ = 0;
    return stored;
}

void BoxStore::StartCommit() {
    FinishCommit();
    committing_ = std::move(queued_);
    queued_.clear();
    queuedBytes_ = 0;
    commitFailures_.Clear();
    try {
        committer_ = std::thread([this] {
            try {
                committed_ = CommitPaths(committing_, commitFailures_);
            } catch (const std::exception& e) {
                // Files not linked stay as temporary ones, removed by a later Open.
                committed_.assign(committing_.size(), false);
                commitFailures_.Note(e.what(), "storing the messages: ");
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: the same work, waited for here.
        committed_ = CommitPaths(committing_, commitFailures_);
    }
}

std::vector<bool> BoxStore::FinishCommit() {
    if (committer_.joinable()) committer_.join();
    if (!commitFailures_.Empty()) failures_.Note(commitFailures_.Text());
    commitFailures_.Clear();
    committing_.clear();
    return std::exchange(committed_, {});
}

std::vector<bool> BoxStore::CommitPaths(const std::vector<std::string>& paths, FailureRecord& failures) const {
    std::vector<bool> stored(paths.size(), false);
    if (paths.empty()) return stored;
    // Data and temporary names first, so a name in the box never points at
    // data that a crash could lose; then the names, with the directory.
    const bool onDisk = ::syncfs(dirFd_.Get()) == 0;
    const int error = errno;
    bool linked = false;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (onDisk && !LinkUnder(paths[i], failures).empty()) {
            stored[i] = linked = true;
            continue;
        }
        ::unlink(paths[i].c_str());
    }
    if (!onDisk) {
        failures.Note("flushing the messages in " + dir_ + " failed: " + std::strerror(error));
    } else if (linked && ::fsync(dirFd_.Get()) != 0) {
        // The files are in place but may not survive a crash: none counts as stored.
        failures.Note("flushing the directory " + dir_ + " failed: " + std::strerror(errno));
        stored.assign(stored.size(), false);
    }
    return stored;
}

// Mail without Message-ID and Date (bulk mail often is) shares one name: trying
// the suffixes one by one would make the n-th such message try n names, and a
// box of them quadratic to fill. The taken suffixes are nearly always 1..n, so
// doubling finds a free one and halving back the first free after a taken one;
// a gap a deleted message left below is not looked for.
int BoxStore::FirstFreeSuffix(const std::string& dateKey, const std::string& identifier) const {
    const auto taken = [&](int k) {
        struct stat st {};
        return ::lstat((dir_ + StoredName(dateKey, identifier, k, extension_)).c_str(), &st) == 0;
    };
    if (!taken(1)) return 1;
    int low = 1;  // taken
    int high = 2;
    while (taken(high)) {
        if (high > std::numeric_limits<int>::max() / 2) return high;
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (taken(middle) ? low : high) = middle;
    }
    return high;
}

std::string BoxStore::LinkUnderFreeName(const std::string& tempPath) { return LinkUnder(tempPath, failures_); }

std::string BoxStore::LinkUnder(const std::string& tempPath, FailureRecord& failures) const {
    std::string block;
    if (!ReadHeaderBlock(tempPath, block)) {
        failures.Note(SystemText("cannot read back", tempPath, errno));
        return {};
    }
    std::string identifier(LineValueAfter(block, "message-id: "));
    if (identifier.empty()) {
        identifier = "NO_MESSAGE_ID";
    } else if (identifier.front() == '<' && identifier.back() == '>') {
        identifier = identifier.substr(1, identifier.size() >= 2 ? identifier.size() - 2 : 0);
    }
    const std::string_view date = LineValueAfter(block, "date: ");
    const std::string dateKey = date.empty() ? "NO_DATE" : MakeDateKey(date);

    // link() never replaces a file, so a name taken since it was found free (or
    // an empty file left there) only moves us on to the next suffix.
    for (int k = FirstFreeSuffix(dateKey, identifier);; ++k) {
        const std::string name = StoredName(dateKey, identifier, k, extension_);
        const std::string path = dir_ + name;
        if (::link(tempPath.c_str(), path.c_str()) == 0) {
            ::unlink(tempPath.c_str());
            return name;
        }
        if (errno != EEXIST) {
            failures.Note(SystemText("cannot store", path, errno));
            return {};
        }
    }
}

}  // namespace kovax
