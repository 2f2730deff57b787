#include "imap/imap_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/replacing_file.h"
#include "pop3/uid_record.h"

namespace kovax::imap {

namespace {

constexpr std::string_view kMagicLine = "kovax-imap-uids 1";
constexpr std::string_view kPrefix = "imap-";
// Far above what kMaxMessagesPerCall entries take; anything larger is not ours.
constexpr off_t kMaxRecordBytes = off_t(256) << 20;

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool Unhex(std::string_view hex, std::string& out) {
    if (hex == "-") {
        out.clear();
        return true;
    }
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]), low = HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        out += char(high * 16 + low);
    }
    return true;
}

// The same checksum as the POP3 records: it only has to catch a cut or damaged
// file; what keeps planted records out is where the record lives.
uint64_t Fnv1a(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex64(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string DirectoryAbove(std::string box) {
    while (box.size() > 1 && box.back() == '/') box.pop_back();
    const size_t slash = box.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : box.substr(0, slash);
}

bool Number(std::string_view text, uint64_t most, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > most) return false;
    }
    return true;
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at <= line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

enum class FileState { kMissing, kRead, kRefused, kFailed };

// Reads `path` when it is a plain file of this process's user, 0600, one link,
// not reached through a symbolic link.
FileState ReadOwnFile(const std::string& path, std::string& text, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return FileState::kMissing;
        why = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return errno == ELOOP ? FileState::kRefused : FileState::kFailed;
    }
    struct stat st{};
    FileState state = FileState::kRead;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        state = FileState::kFailed;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
               (st.st_mode & 07777) != 0600 || st.st_size > kMaxRecordBytes) {
        why = "is not a plain file of this service";
        state = FileState::kRefused;
    } else {
        text.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != text.size()) {
            why = "changed or failed while read";
            state = FileState::kFailed;
        }
    }
    ::close(fd);
    return state;
}

// Whether the record directory is missing (`exists` false) or a directory of ours.
bool CheckDirectory(const std::string& dir, bool& exists, std::string& why) {
    struct stat st{};
    exists = ::lstat(dir.c_str(), &st) == 0;
    if (!exists) {
        if (errno == ENOENT) return true;
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        why = "is not a directory of this service";
        return false;
    }
    return true;
}

}  // namespace

ImapRecord::ImapRecord(const std::string& boxDir, std::string_view host, std::string_view user) {
    const std::string lowerHost = ToLower(host);
    directory_ = DirectoryAbove(boxDir) + "/" + std::string(pop3::kRecordDirectory);
    path_ = directory_ + "/" + std::string(kPrefix) + Hex64(Fnv1a(lowerHost + '\n' + std::string(user)));
    account_ = "account " + Hex(lowerHost) + " " + (user.empty() ? std::string("-") : Hex(user));
}

void ImapRecord::Reset(uint32_t validity) {
    hasValidity_ = true;
    validity_ = validity;
    next_ = 1;
    stored_.clear();
    changed_ = true;
}

void ImapRecord::SetNext(uint32_t next) {
    if (next != next_) changed_ = true;
    next_ = next;
}

void ImapRecord::Add(uint32_t uid, Stored stored) {
    stored_[uid] = std::move(stored);
    changed_ = true;
}

void ImapRecord::Remove(uint32_t uid) {
    if (stored_.erase(uid) != 0) changed_ = true;
}

std::string ImapRecord::Serialize() const {
    std::string text = std::string(kMagicLine) + "\n" + account_ + "\n";
    text += "validity " + (hasValidity_ ? std::to_string(validity_) : std::string("-")) + " next " +
            std::to_string(next_) + "\n";
    for (const auto& [uid, stored] : stored_)
        text += std::to_string(uid) + " " + std::to_string(stored.size) + " " +
                (stored.messageId.empty() ? std::string("-") : Hex(stored.messageId)) + "\n";
    text += "end " + std::to_string(stored_.size()) + " " + Hex64(Fnv1a(text)) + "\n";
    return text;
}

bool ImapRecord::Verify(std::string_view text) {
    if (text.empty() || text.back() != '\n') return false;
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string_view::npos) return false;
    const std::string_view body = text.substr(0, lastStart + 1);
    bool hasValidity = false;
    uint64_t validity = 0, next = 1;
    std::map<uint32_t, Stored> stored;
    size_t at = 0;
    int line = 0;
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const std::string_view entry = body.substr(at, end - at);
        at = end + 1;
        ++line;
        if (line == 1) {
            if (entry != kMagicLine) return false;
        } else if (line == 2) {
            if (entry != account_) return false;
        } else if (line == 3) {
            const auto f = Fields(entry);
            if (f.size() != 4 || f[0] != "validity" || f[2] != "next" || !Number(f[3], UINT32_MAX, next) || next == 0)
                return false;
            hasValidity = f[1] != "-";
            if (hasValidity && !Number(f[1], UINT32_MAX, validity)) return false;
        } else {
            const auto f = Fields(entry);
            uint64_t uid = 0, size = 0;
            Stored s;
            if (f.size() != 3 || !Number(f[0], UINT32_MAX, uid) || uid == 0 || !Number(f[1], UINT64_MAX / 10, size) ||
                !Unhex(f[2], s.messageId) || stored.count(uint32_t(uid)) != 0)
                return false;
            s.size = size;
            stored[uint32_t(uid)] = std::move(s);
        }
    }
    if (line < 3) return false;
    if (text.substr(lastStart + 1) != "end " + std::to_string(stored.size()) + " " + Hex64(Fnv1a(body)) + "\n")
        return false;
    hasValidity_ = hasValidity;
    validity_ = uint32_t(validity);
    next_ = uint32_t(next);
    stored_ = std::move(stored);
    return true;
}

bool ImapRecord::Load(FailureRecord& failures) {
    hasValidity_ = false;
    validity_ = 0;
    next_ = 1;
    stored_.clear();
    changed_ = false;
    std::string why;
    bool exists = false;
    if (!CheckDirectory(directory_, exists, why)) {
        failures.Note(directory_ + " " + why + "; every message is fetched again");
        return true;
    }
    std::string text;
    switch (exists ? ReadOwnFile(path_, text, why) : FileState::kMissing) {
        case FileState::kMissing:
            return true;
        case FileState::kRefused:
            failures.Note(path_ + " " + why + "; every message is fetched again");
            return true;
        case FileState::kFailed:
            failures.Note("cannot read " + path_ + ": " + why);
            return false;
        case FileState::kRead:
            break;
    }
    if (!Verify(text)) {
        hasValidity_ = false;
        next_ = 1;
        stored_.clear();
        changed_ = true;
        failures.Note(path_ + " does not verify; every message is fetched again");
    }
    return true;
}

bool ImapRecord::Save(FailureRecord& failures) {
    std::string why;
    bool exists = false;
    if (!CheckDirectory(directory_, exists, why)) {
        failures.Note("cannot write " + path_ + ": " + directory_ + " " + why);
        return false;
    }
    if (!exists && ::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        failures.Note("cannot create " + directory_ + ": " + std::strerror(errno));
        return false;
    }
    ReplacingFile file;
    if (!file.Open(path_, 0600)) {
        failures.Note("cannot write " + path_ + ": " + std::strerror(errno));
        return false;
    }
    file.Writer().WriteRaw(Serialize());
    if (!file.Commit(true)) {
        failures.Note("cannot write " + path_ + ": " + std::strerror(errno));
        return false;
    }
    changed_ = false;
    return true;
}

}  // namespace kovax::imap
