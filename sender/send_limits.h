#pragma once
// Every bound the sending program puts on a delivery, in one place.
#include <chrono>
#include <cstddef>

#include "platform/wait_setting.h"

namespace kovax::sender {

// Longest wait for a host look-up, for each connect attempt, and for each step
// of the SMTP dialogue (a reply, or a queued line leaving the socket). A wait
// that runs out counts as a failed connection or a closed one. The program takes
// it from KOVAX_SMTP_TIMEOUT (whole seconds, 1 to 3600) when that is set.
inline constexpr std::chrono::seconds kDefaultWait{60};
inline constexpr const char* kWaitVariable = "KOVAX_SMTP_TIMEOUT";

// Server replies collect in a buffer of this size; a reply line that does not
// fit fails the delivery.
inline constexpr size_t kReplyBufferSize = 512;
// Of a reply's lines, this many are kept for reading (EHLO's capabilities);
// the rest are read and dropped.
inline constexpr size_t kMaxReplyLines = 64;
// A message line goes out with at most this many characters (RFC 5321 4.5.3.1.6:
// 998 plus CR LF); a longer one fails the delivery.
inline constexpr size_t kMaxDataLine = 998;
// Commands and data lines are sent from one buffer of this size.
inline constexpr size_t kLineBufferSize = 1004;

// Longest wait for the user's lock when filing the sent copy; the copy is kept
// among the pending ones when it does not come (common/pending_sent.h). From
// KOVAX_LOCK_WAIT (whole seconds, 1 to 3600) when set.
inline constexpr std::chrono::seconds kDefaultLockWait{30};
inline constexpr const char* kLockWaitVariable = "KOVAX_LOCK_WAIT";
// The time the caller gives the whole run (KOVAX_RUN_LIMIT, whole seconds), when
// it stops the program after that: the wait for the lock then ends this much
// before, so the program tells its outcome itself.
inline constexpr const char* kRunLimitVariable = "KOVAX_RUN_LIMIT";
inline constexpr std::chrono::seconds kRunLimitMargin{2};

// The wait the program uses: kDefaultWait unless KOVAX_SMTP_TIMEOUT holds a valid value.
inline std::chrono::milliseconds WaitFromEnvironment() { return WaitSetting(kWaitVariable, kDefaultWait); }

}  // namespace kovax::sender
