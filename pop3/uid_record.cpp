#include "pop3/uid_record.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "pop3/record_file.h"

namespace kovax::pop3 {

namespace {

// Earlier versions kept the record in the box under this prefix, where an
// attachment could take its name.
constexpr std::string_view kOldRecordPrefix = ".fennick-uidl-";
constexpr std::string_view kRecordPrefix = "uidl-";
constexpr std::string_view kMagicLine = "kovax-fennick-uidl 2";
// Far above kMaxMessagesPerCall ids of kMaxUidBytes; anything larger is not ours.
constexpr off_t kMaxRecordBytes = off_t(128) << 20;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool ValidUid(std::string_view uid) {
    if (uid.empty() || uid.size() > kMaxUidBytes) return false;
    for (unsigned char c : uid)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

}  // namespace

std::vector<std::string> ParseUidList(std::string_view listing, int32_t total) {
    // Sized by the lines that really came, never by the count the server claims.
    std::vector<std::string> uids(1);
    std::unordered_map<std::string, int> seen;
    // The status line is skipped; each later line is "n uid".
    size_t at = listing.find("\r\n");
    while (at != std::string_view::npos) {
        at += 2;
        const size_t end = listing.find("\r\n", at);
        const std::string_view line = listing.substr(at, end == std::string_view::npos ? end : end - at);
        at = end;
        size_t i = 0;
        int64_t n = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && n <= total) n = n * 10 + (line[i++] - '0');
        if (i == 0 || i >= line.size() || line[i] != ' ' || n < 1 || n > total) continue;
        const std::string_view uid = line.substr(i + 1);
        if (!ValidUid(uid)) continue;
        if (uids.size() <= size_t(n)) uids.resize(size_t(n) + 1);
        uids[size_t(n)] = std::string(uid);
        ++seen[uids[size_t(n)]];
    }
    // A repeated id cannot tell its messages apart: neither may be skipped.
    for (std::string& uid : uids)
        if (!uid.empty() && seen[uid] > 1) uid.clear();
    return uids;
}

UidRecord::UidRecord(const std::string& boxDir, std::string_view host, std::string_view user) {
    const std::string account = Lower(host) + '\n' + std::string(user);
    const std::string name = Hex64(RecordHash(account));
    directory_ = RecordDirectoryFor(boxDir);
    path_ = directory_ + "/" + std::string(kRecordPrefix) + name;
    oldPath_ = boxDir;
    if (oldPath_.empty() || oldPath_.back() != '/') oldPath_ += '/';
    oldPath_ += std::string(kOldRecordPrefix) + name;
    account_ = "account " + HexBytes(Lower(host)) + " " + HexBytes(user);
}

std::string UidRecord::Serialize() const {
    std::vector<std::string> sorted(uids_.begin(), uids_.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text = RecordHead(kMagicLine, account_);
    for (const std::string& uid : sorted) text += uid + "\n";
    AppendRecordEnd(text, sorted.size());
    return text;
}

bool UidRecord::Verify(std::string_view text) {
    std::vector<std::string_view> lines;
    if (!RecordLines(text, kMagicLine, account_, lines)) return false;
    std::unordered_set<std::string> uids;
    for (const std::string_view entry : lines)
        if (!ValidUid(entry) || !uids.insert(std::string(entry)).second) return false;
    if (!RecordEndMatches(text, uids.size())) return false;
    uids_ = std::move(uids);
    return true;
}

bool UidRecord::Load(FailureRecord& failures) {
    uids_.clear();
    changed_ = migrated_ = false;
    std::string text;
    switch (ReadRecord(directory_, path_, kMaxRecordBytes, text, failures)) {
        case RecordRead::kMissing:
            // Written at the end of this call, even empty: the old place is
            // looked at only this once.
            changed_ = true;
            return LoadOld(failures);
        case RecordRead::kUnusable:
            return true;
        case RecordRead::kFailed:
            return false;
        case RecordRead::kRead:
            break;
    }
    if (!Verify(text)) {
        uids_.clear();
        // Rewritten from what this call learns.
        changed_ = true;
        failures.Note(path_ + " does not verify; every message is fetched again");
    }
    return true;
}

bool UidRecord::LoadOld(FailureRecord& failures) {
    std::string text, why;
    // Earlier versions wrote it 0600; attachment files never are.
    const FileState state = ReadOwnFile(oldPath_, true, 0600, kMaxRecordBytes, text, why);
    if (state == FileState::kMissing) return true;
    if (state != FileState::kRead) {
        failures.Note(oldPath_ + " " + why + "; not taken over");
        return true;
    }
    // The old form: the account line, then one id a line.
    std::unordered_set<std::string> uids;
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        const bool good = first ? line == account_ : ValidUid(line);
        first = false;
        if (!good) {
            failures.Note(oldPath_ + " does not read as a record; not taken over");
            return true;
        }
        uids.insert(std::string(line));
    }
    if (first || at != text.size()) {
        failures.Note(oldPath_ + " does not read as a record; not taken over");
        return true;
    }
    uids_ = std::move(uids);
    migrated_ = true;
    return true;
}

void UidRecord::Add(const std::string& uid) {
    if (uids_.insert(uid).second) changed_ = true;
}

void UidRecord::Remove(const std::string& uid) {
    if (uids_.erase(uid) != 0) changed_ = true;
}

void UidRecord::KeepOnly(const std::vector<std::string>& onServer) {
    const std::unordered_set<std::string> present(onServer.begin(), onServer.end());
    for (auto it = uids_.begin(); it != uids_.end();) {
        if (present.count(*it)) {
            ++it;
        } else {
            it = uids_.erase(it);
            changed_ = true;
        }
    }
}

bool UidRecord::Save(FailureRecord& failures) {
    if (!WriteRecord(directory_, path_, Serialize(), failures)) return false;
    changed_ = false;
    if (migrated_) {
        // Taken over: the old place is never read again.
        ::unlink(oldPath_.c_str());
        migrated_ = false;
    }
    return true;
}

}  // namespace kovax::pop3
