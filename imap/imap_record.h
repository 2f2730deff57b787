#pragma once
// What an IMAP account's earlier calls stored, by UID (RFC 3501 section 2.3.1.1):
// the mailbox's UIDVALIDITY, the UID below which every message was dealt with,
// and for each stored message still on the server its UID, size and
// Message-ID. The last two let a call whose UIDVALIDITY changed tell mail it
// already has from new mail without fetching it. The record decides what is
// skipped and what is deleted, so it lives beside the POP3 ids records, in
// ".fennick/" of the directory above the box, where no mail-written file can
// go; it is trusted only when it verifies (magic line, account, count and
// checksum). One that does not is empty: everything is fetched again, nothing
// is deleted for it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/failure_record.h"

namespace kovax::imap {

class ImapRecord {
public:
    struct Stored {
        uint64_t size = 0;
        std::string messageId;  // as in the header, may be empty
    };

    // The record of `user` at `host` (compared without regard to case) for the
    // box `boxDir`.
    ImapRecord(const std::string& boxDir, std::string_view host, std::string_view user);

    // Reads the record; a missing one is empty. One that is not a plain file
    // of ours or does not verify is empty and noted. False when it cannot be
    // read at all (the call then fetches nothing: it could not know what it has).
    bool Load(FailureRecord& failures);
    // Writes it durably under a temporary name, renamed into place.
    bool Save(FailureRecord& failures);

    bool HasValidity() const { return hasValidity_; }
    uint32_t Validity() const { return validity_; }
    // Starts over for a mailbox of another UIDVALIDITY: nothing below next,
    // no stored UIDs (the caller adds the ones it matched).
    void Reset(uint32_t validity);
    // Every UID below it was stored, or was never to be stored again.
    uint32_t Next() const { return next_; }
    void SetNext(uint32_t next);

    const std::map<uint32_t, Stored>& StoredMessages() const { return stored_; }
    void Add(uint32_t uid, Stored stored);
    void Remove(uint32_t uid);
    bool Changed() const { return changed_; }

    const std::string& Path() const { return path_; }
    // The file's text (exposed for tests that plant records).
    std::string Serialize() const;

private:
    bool Verify(std::string_view text);

    std::string directory_;
    std::string path_;
    std::string account_;
    bool hasValidity_ = false;
    uint32_t validity_ = 0;
    uint32_t next_ = 1;
    std::map<uint32_t, Stored> stored_;
    bool changed_ = false;
};

}  // namespace kovax::imap
