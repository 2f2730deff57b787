#pragma once
// Fetching an IMAP account's INBOX into a box directory, as the POP3 library
// fetches a POP3 account: one call, one connection, from the greeting to
// LOGOUT. New messages are taken by UID (UID FETCH ... BODY.PEEK[], so nothing
// is marked seen), each stored durably by the box store before anything
// changes on the server; with deletion on, stored messages are then marked
// \Deleted and expunged (UID EXPUNGE with UIDPLUS, RFC 4315; otherwise EXPUNGE
// only when no other message is marked). What was stored is kept in an
// ImapRecord, so mail left on the server is fetched once.
#include <chrono>
#include <cstdint>
#include <string>

#include "imap/imap_limits.h"
#include "platform/failure_record.h"

namespace kovax::imap {

struct ImapAccount {
    std::string server;  // imap://host[:port] or imaps://host[:port]
    std::string user;
    std::string password;
    std::chrono::milliseconds wait = pop3::kDefaultWait;        // each connect, send, receive
    std::chrono::milliseconds callLimit = pop3::kDefaultDeadline;  // the whole call
    int32_t mostMessages = kMaxMessagesPerCall;
};

// The codes of the POP3 export, for the same failures.
inline constexpr int32_t kNoConnection = -1;  // no connection, greeting, TLS, or no safe way to log in
inline constexpr int32_t kLoginRefused = -3;

// Stores new messages of `account`'s INBOX in `boxDir` (names from their Date
// and Message-ID plus `extension`) and returns how many were stored, or one of
// the codes above. Never throws. Why it failed or fell short is in `failures`
// (cleared first): what failed, and what the server answered (its response
// code and text, left out when it holds the password). The password is sent
// only over TLS when the server offers TLS, and never when the server refuses
// clear-text logins (LOGINDISABLED) and offers no TLS.
int32_t FetchImapAccount(const ImapAccount& account, const std::string& boxDir, const std::string& extension,
                         bool deleteAfterRetrieve, FailureRecord& failures);

// The account as the receive extension has it, with the waits and the deadline
// of the POP3 library's environment settings.
ImapAccount AccountFromEnvironment(std::string server, std::string user, std::string password);

}  // namespace kovax::imap
