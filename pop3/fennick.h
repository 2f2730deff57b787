#pragma once
// Fennick, the POP3 retrieval library: the entry points other deliverables call.
// Each call opens its own connection to the server `host` names (`host`,
// `host:port` or `pop3s://host[:port]`; a clear-text form without a port uses
// 110, or $KOVAX_POP3_PORT when set; clear text switches to TLS when the server
// offers STLS), ends it with QUIT and returns a count or a negative code. A call
// that runs past its deadline (600 s, or $KOVAX_POP3_DEADLINE) is cut off
// without QUIT, as when the server goes, and fails with a text naming it. Texts
// are NUL-terminated byte strings; a null pointer counts as an empty text.
#include <cstdint>

#include "platform/export.h"

extern "C" {

// Stores every message not marked read ("Status:" holding R) as one file in
// `targetDir`, named from its Date and Message-ID plus `extension`. With
// `deleteAfterRetrieve` nonzero, stored messages and read ones are deleted on
// the server. Returns the number of messages stored complete, -1 when the
// connection or the greeting failed, -3 when the login was refused.
KOVAX_EXPORT int32_t POP3_RetrieveAllMessages(const char* host, const char* user,
                                              const char* password, const char* targetDir,
                                              const char* extension, int32_t deleteAfterRetrieve);

// The number of messages on the server, or -3.
KOVAX_EXPORT int32_t POP3_CheckForMail(const char* host, const char* user, const char* password);

// The size in bytes of message n (counted from 1), or -3.
KOVAX_EXPORT int32_t POP3_GetMessageSize(const char* host, const char* user, const char* password,
                                         int32_t n);

// Why the calling thread's last call above failed (its first failure, which names
// the cause); "" when it succeeded. Never
// holds the password nor any text a server sent. Valid until the thread's next call.
KOVAX_EXPORT const char* POP3_LastError(void);
}
