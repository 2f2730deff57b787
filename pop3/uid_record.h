#pragma once
// Which of an account's messages are already in a box, by the unique ids the
// server gives them (UIDL, RFC 1939). Without it, mail left on the server, or
// fetched by a call that was cut off before QUIT, would be stored again on every
// call. The record is a dot-file in the box, one per server and user.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/failure_record.h"

namespace kovax::pop3 {

// Longest id taken from a UIDL listing. RFC 1939 allows 70 characters; longer
// ones are kept up to this bound, anything longer counts as no id.
inline constexpr size_t kMaxUidBytes = 512;

// The ids of a UIDL listing by message number (index 0 unused), up to the
// highest number listed within 1..`total` (only index 0 when none is). A message without a usable id (missing, too long, a character
// outside 0x21..0x7E, or an id the listing gives twice) has an empty one and is
// fetched as if the server had no UIDL.
std::vector<std::string> ParseUidList(std::string_view listing, int32_t total);

class UidRecord {
public:
    // The record of `user` at `host` (compared without regard to case) in `boxDir`.
    UidRecord(const std::string& boxDir, std::string_view host, std::string_view user);

    // Reads the record; a missing one is empty. False when it cannot be read.
    bool Load(FailureRecord& failures);
    bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
    void Add(const std::string& uid);
    // Drops the ids of messages no longer on the server (`onServer` as from ParseUidList).
    void KeepOnly(const std::vector<std::string>& onServer);
    bool Changed() const { return changed_; }
    // Writes the record durably under a temporary name and renames it into place.
    bool Save(FailureRecord& failures);

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string account_;  // first line of the file: which account it belongs to
    std::unordered_set<std::string> uids_;
    bool changed_ = false;
};

}  // namespace kovax::pop3
