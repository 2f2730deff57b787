#pragma once
// Every bound the IMAP fetch puts on a dialogue, in one place. Waits, the
// call's deadline and the [FETCH] policy section are the POP3 library's
// (pop3/pop3_limits.h): one account is one call either way.
#include <cstddef>
#include <cstdint>

#include "common/outbound_policy.h"
#include "pop3/pop3_limits.h"

namespace kovax::imap {

// Ports of `imap://host` (STARTTLS when offered) and `imaps://host` (RFC 8314).
inline constexpr uint16_t kImapPort = 143;
inline constexpr uint16_t kImapsPort = 993;

// The text of one response outside its literals (all its lines together). A
// server's CAPABILITY, FLAGS or FETCH lines are far shorter; a longer one ends
// the dialogue.
inline constexpr size_t kMaxResponseText = 1024 * 1024;
// A literal kept in memory (a header field list, a mailbox name). Longer ones
// keep their first bytes; the rest is read and dropped.
inline constexpr size_t kMaxInlineLiteral = 64 * 1024;
// The largest message stored: the box's byte counters are 32 bits wide. A
// larger one is read and dropped, stays on the server and is named as failed.
inline constexpr uint64_t kMaxMessageBytes = 0x7fffffff;
// Messages one call stores at most, as for POP3.
inline constexpr int32_t kMaxMessagesPerCall = pop3::kMaxMessagesPerCall;
// A UID set sent in one command; the rest waits for the next call.
inline constexpr size_t kMaxUidSetText = 16 * 1024;

// Where the fetch may connect: the [FETCH] policy with 143 and 993 as its
// default ports. Read anew on every call.
OutboundPolicy LoadImapPolicy();

}  // namespace kovax::imap
