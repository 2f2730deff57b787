#pragma once
// Every bound the POP3 library puts on a dialogue, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/outbound_policy.h"

namespace kovax::pop3 {

// The port of a clear-text server text that names none, unless the environment
// variable KOVAX_POP3_PORT (1 to 65535) names another one for a server that
// cannot take 110 (a private one on loopback, as the demo installation runs).
inline constexpr uint16_t kPop3Port = 110;
inline constexpr const char* kPortVariable = "KOVAX_POP3_PORT";

// Longest wait for a connect, for each send and for each receive. A server that
// stays silent longer is treated as gone. The exports take it from the
// environment variable KOVAX_POP3_TIMEOUT (whole seconds, 1 to 3600) when set.
inline constexpr std::chrono::seconds kDefaultWait{60};
inline constexpr const char* kWaitVariable = "KOVAX_POP3_TIMEOUT";

// Longest time one call may take from its connect to its end, however its
// waits add up: a server that sends a byte now and then would otherwise keep
// the caller (and the user's lock) for as long as it likes. Every wait ends by
// it; then the connection is dropped without QUIT. The exports take it from
// KOVAX_POP3_DEADLINE (whole seconds, 1 to 86400) when set.
inline constexpr std::chrono::seconds kDefaultDeadline{600};
inline constexpr const char* kDeadlineVariable = "KOVAX_POP3_DEADLINE";
inline constexpr long kMaxDeadlineSeconds = 86400;

// Replies are received into one buffer of this size. Small replies use little of
// it; a message transfer takes what the kernel holds in few calls, while memory
// stays the same whatever the message size.
inline constexpr size_t kReceiveBufferSize = 64 * 1024;

// A status line longer than this ends the dialogue (RFC 2449 allows 512 bytes);
// a multi-line reply read into memory (TOP's header block, the UIDL listing)
// keeps at most kMaxMultiLineReply bytes and drops the lines beyond.
inline constexpr size_t kMaxStatusLine = 64 * 1024;
inline constexpr size_t kMaxMultiLineReply = 16 * 1024 * 1024;

// Messages one call looks at, at most. The count comes from the server (or from
// anyone in the path before TLS) and the call's lists grow with it; a server
// that lists more has its first messages fetched and the call noted as failed,
// and the rest come with later calls as these are deleted. The UIDL listing of
// this many messages with ids of RFC 1939's 70 characters still fits
// kMaxMultiLineReply.
inline constexpr int32_t kMaxMessagesPerCall = 200'000;

// How many messages share one flush before their DELE commands go out, and the
// longest stored name: the box store's kStoreBatchMessages, kStoreBatchBytes and
// kMaxFileName (common/box_store.h).

// Commands in flight at most when the server pipelines (RFC 2449). Their bytes
// (under 1 KB) always fit the socket buffers, so a send never waits on a server
// that is itself waiting for its replies to be read.
inline constexpr size_t kPipelineWindow = 32;

// The wait the exports use: kDefaultWait unless KOVAX_POP3_TIMEOUT holds a valid value.
std::chrono::milliseconds WaitFromEnvironment();
// The call's deadline the exports use: kDefaultDeadline unless KOVAX_POP3_DEADLINE
// holds a valid value.
std::chrono::milliseconds DeadlineFromEnvironment();

// Where the library may connect: KOVAX.INI section [FETCH] (see
// common/outbound_policy.h), public addresses at ports 110, 995 and the one of
// KOVAX_POP3_PORT unless ALLOW says more. Read anew on every call.
inline constexpr const char* kPolicySection = "FETCH";
OutboundPolicy LoadFetchPolicy();

// The port the exports use: kPop3Port unless KOVAX_POP3_PORT holds a valid value.
uint16_t PortFromEnvironment();

}  // namespace kovax::pop3
