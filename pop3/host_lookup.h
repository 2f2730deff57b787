#pragma once
// A host-name look-up that waits a bounded time. getaddrinfo() itself has no
// limit: a resolver that never answers would hold the call for as long as the
// system's retries take.
#include <chrono>
#include <netdb.h>
#include <string>

namespace kovax::pop3 {

// getaddrinfo() of `host` and `service` with `hints`, waiting at most `wait`.
// Returns its code (0 with `*found` set; the caller frees it with freeaddrinfo),
// or EAI_INPROGRESS when the answer did not come in time.
int LookUpWithin(const std::string& host, const std::string& service, const addrinfo& hints,
                 std::chrono::milliseconds wait, addrinfo** found);

}  // namespace kovax::pop3
