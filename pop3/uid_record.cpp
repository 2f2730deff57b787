#include "pop3/uid_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/line_reader.h"
#include "platform/replacing_file.h"

namespace kovax::pop3 {

namespace {

constexpr std::string_view kRecordPrefix = ".fennick-uidl-";

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// FNV-1a: the file name only has to tell accounts apart; the first line of the
// file names the account in full, so a collision reads as an empty record.
uint64_t Fnv1a(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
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
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a(account)));
    path_ = boxDir;
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += std::string(kRecordPrefix) + name;
    account_ = "account " + Hex(Lower(host)) + " " + Hex(user);
}

bool UidRecord::Load(FailureRecord& failures) {
    uids_.clear();
    changed_ = false;
    LineReader reader;
    if (!reader.Open(path_)) {
        if (errno == ENOENT) return true;
        failures.Note("cannot read " + path_ + ": " + std::strerror(errno));
        return false;
    }
    std::string line;
    if (!reader.ReadLine(line) || line != account_) return !reader.Failed();
    while (reader.ReadLine(line))
        if (ValidUid(line)) uids_.insert(line);
    if (reader.Failed()) {
        failures.Note("cannot read " + path_);
        uids_.clear();
        return false;
    }
    return true;
}

void UidRecord::Add(const std::string& uid) {
    if (uids_.insert(uid).second) changed_ = true;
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
    ReplacingFile file;
    if (!file.Open(path_, 0600)) {
        failures.Note("cannot write " + path_ + ": " + std::strerror(errno));
        return false;
    }
    TextWriter& out = file.Writer();
    out.WriteRaw(account_);
    out.WriteRaw("\n");
    for (const std::string& uid : uids_) {
        out.WriteRaw(uid);
        out.WriteRaw("\n");
    }
    if (!file.Commit(true)) {
        failures.Note("cannot write " + path_ + ": " + std::strerror(errno));
        return false;
    }
    changed_ = false;
    return true;
}

}  // namespace kovax::pop3
