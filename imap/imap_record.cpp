/*
 * Keeps one account's IMAP record in memory and moves it to and from its file through the POP3
 * record-file helpers. The constructor fixes the file's path and the account line a read file must
 * carry. Load clears every field, then takes the validity, next UID and stored messages only from
 * a text that Verify accepts. Add, Remove, Reset and SetNext mark the record changed, and Save
 * clears that mark only when the write succeeds.
 */
#include "imap/imap_record.h"

#include <algorithm>
#include <vector>

#include "platform/ascii_text.h"
#include "pop3/record_file.h"

namespace kovax::imap {

namespace {

using pop3::Hex64;
using pop3::HexBytes;
using pop3::RecordHash;

constexpr std::string_view kMagicLine = "kovax-imap-uids 1";
constexpr std::string_view kPrefix = "imap-";
// Far above what kMaxMessagesPerCall entries take; anything larger is not ours.
constexpr off_t kMaxRecordBytes = off_t(256) << 20;

// Turns a Message-ID's hex back into bytes; "-" stands for an empty one, as Serialize writes it.
// An odd length or a non-hex digit fails, and then the record does not verify.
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

// Parses at most 20 decimal digits, failing on any non-digit or as soon as the running value
// passes `most`.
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
    // Splits at every single blank, so two blanks in a row or one at the end give an empty field:
    // "a b " yields "a", "b", "". The `<=` makes an empty line give one empty field.
    while (at <= line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

}  // namespace

ImapRecord::ImapRecord(const std::string& boxDir, std::string_view host, std::string_view user) {
    const std::string lowerHost = ToLower(host);
    directory_ = pop3::RecordDirectoryFor(boxDir);
    // The newline keeps host and user apart in the hashed text: host "ab" with user "c" and host
    // "a" with user "bc" hash different texts.
    path_ = directory_ + "/" + std::string(kPrefix) + Hex64(RecordHash(lowerHost + '\n' + std::string(user)));
    account_ = "account " + HexBytes(lowerHost) + " " + (user.empty() ? std::string("-") : HexBytes(user));
}

void ImapRecord::Reset(uint32_t validity) {
    hasValidity_ = true;
    validity_ = validity;
    next_ = 1;
    stored_.clear();
    changed_ = true;
}

void ImapRecord::SetNext(uint32_t next) {
    // Marks a change only when the value moves, so a call that finds nothing new leaves Changed()
    // false.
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
    std::string text = pop3::RecordHead(kMagicLine, account_);
    text += "validity " + (hasValidity_ ? std::to_string(validity_) : std::string("-")) + " next " +
            std::to_string(next_) + "\n";
    // The map writes the lines in ascending UID order. A Message-ID goes as hex, so any blank in
    // it cannot split the fields that Verify reads back.
    for (const auto& [uid, stored] : stored_)
        text += std::to_string(uid) + " " + std::to_string(stored.size) + " " +
                (stored.messageId.empty() ? std::string("-") : HexBytes(stored.messageId)) + "\n";
    pop3::AppendRecordEnd(text, stored_.size());
    return text;
}

// Parses into locals and copies them into the members only after every line and the end check
// pass. The head must read "validity <n or -> next <n>" with next above zero, and each other line
// "<uid> <size> <hex or ->" with a nonzero UID met only once.
bool ImapRecord::Verify(std::string_view text) {
    std::vector<std::string_view> lines;
    if (!pop3::RecordLines(text, kMagicLine, account_, lines) || lines.empty()) return false;
    const auto head = Fields(lines[0]);
    uint64_t validity = 0, next = 1;
    if (head.size() != 4 || head[0] != "validity" || head[2] != "next" || !Number(head[3], UINT32_MAX, next) ||
        next == 0)
        return false;
    const bool hasValidity = head[1] != "-";
    if (hasValidity && !Number(head[1], UINT32_MAX, validity)) return false;
    std::map<uint32_t, Stored> stored;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = Fields(lines[i]);
        uint64_t uid = 0, size = 0;
        Stored s;
        if (f.size() != 3 || !Number(f[0], UINT32_MAX, uid) || uid == 0 || !Number(f[1], UINT64_MAX / 10, size) ||
            !Unhex(f[2], s.messageId) || stored.count(uint32_t(uid)) != 0)
            return false;
        s.size = size;
        stored[uint32_t(uid)] = std::move(s);
    }
    if (!pop3::RecordEndMatches(text, stored.size())) return false;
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
    std::string text;
    // A missing or unusable file leaves the cleared, empty record and returns true; only a failed
    // read returns false.
    switch (pop3::ReadRecord(directory_, path_, kMaxRecordBytes, text, failures)) {
        case pop3::RecordRead::kMissing:
        case pop3::RecordRead::kUnusable:
            return true;
        case pop3::RecordRead::kFailed:
            return false;
        case pop3::RecordRead::kRead:
            break;
    }
    // A record that fails to verify is dropped and marked changed, so the next Save replaces it
    // with the empty one.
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
    // Changed() stays true after a failed write, so the record still counts as unsaved.
    if (!pop3::WriteRecord(directory_, path_, Serialize(), failures)) return false;
    changed_ = false;
    return true;
}

}  // namespace kovax::imap
