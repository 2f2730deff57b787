#pragma once
// Which of an account's messages are already in a box, by the unique ids the
// server gives them (UIDL, RFC 1939). Without it, mail left on the server, or
// fetched by a call that was cut off before QUIT, would be stored again on every
// call. A record decides what is skipped and, with deletion on, what is deleted
// unread, so it lives where no mail-written file can go: in ".fennick/" of the
// directory above the box (the user directory), one file per server and user,
// and it is trusted only when it verifies (magic line, account, id count and
// checksum). A record that does not verify counts as none: every message is
// fetched again, nothing is deleted for it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/failure_record.h"
#include "pop3/record_file.h"  // kRecordDirectory

namespace kovax::pop3 {

// Longest id taken from a UIDL listing. RFC 1939 allows 70 characters; longer
// ones are kept up to this bound, anything longer counts as no id.
inline constexpr size_t kMaxUidBytes = 512;

// The ids of a UIDL listing by message number (index 0 unused), up to the
// highest number listed within 1..`total` (only index 0 when none is). A
// message without a usable id (missing, too long, a character outside
// 0x21..0x7E, or an id the listing gives twice) has an empty one and is fetched
// as if the server had no UIDL.
std::vector<std::string> ParseUidList(std::string_view listing, int32_t total);

class UidRecord {
public:
    // The record of `user` at `host` (compared without regard to case) for the
    // box `boxDir`.
    UidRecord(const std::string& boxDir, std::string_view host, std::string_view user);

    // Reads the record. A missing one is empty, and one kept in the box by
    // earlier versions is taken over once when it is a plain file of ours that
    // reads well. A record that is not a plain file of ours, or does not verify,
    // is empty and noted. False when it cannot be read at all.
    bool Load(FailureRecord& failures);
    bool Contains(const std::string& uid) const { return uids_.count(uid) != 0; }
    void Add(const std::string& uid);
    // Drops an id (a message whose deletion the server committed: a later
    // message may get its id again).
    void Remove(const std::string& uid);
    // Drops the ids of messages no longer on the server (`onServer` as from ParseUidList).
    void KeepOnly(const std::vector<std::string>& onServer);
    bool Changed() const { return changed_; }
    // Writes the record durably under a temporary name and renames it into place.
    bool Save(FailureRecord& failures);

    const std::string& Path() const { return path_; }
    // Where earlier versions kept it, in the box.
    const std::string& OldPath() const { return oldPath_; }

    // The file's text for `uids` (exposed for tests that plant records).
    std::string Serialize() const;

private:
    bool LoadOld(FailureRecord& failures);
    bool Verify(std::string_view text);

    std::string directory_;
    std::string path_;
    std::string oldPath_;
    std::string account_;  // the account line: which account the record belongs to
    std::unordered_set<std::string> uids_;
    bool changed_ = false;
    bool migrated_ = false;  // the old record was taken over; removed once saved
};

}  // namespace kovax::pop3
