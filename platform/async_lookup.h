#pragma once
// Asynchronous host-name look-ups (both address families) whose completion
// arrives as a window message: message `message` to the window, wParam = the
// request handle, lParam = SelectReply(0, error) with error 0 on success.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace kovax {

// Look-up errors, numbered apart from errno values.
inline constexpr int kHostNotFound = 11001;  // the name has no address
inline constexpr int kLookupTryAgain = 11002;  // no answer from the name servers
inline constexpr int kLookupFailed = 11003;  // any other failure of the resolver

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int Family() const { return storage.ss_family; }
    void SetPort(uint16_t port);
    // Parses a numeric IPv4 or IPv6 address (port 0); false when `text` is neither.
    static bool FromNumeric(const std::string& text, SocketAddress& address);
};

// Starts a look-up of `name`. The addresses are stored into `result`, which
// must stay valid until the notification arrives or the request is cancelled.
// Returns the request handle, or 0 with `error` set.
uintptr_t AsyncGetHostByName(Window* window, unsigned message, const std::string& name,
                             std::vector<SocketAddress>* result, int& error);
// Forgets a pending request: no notification follows and `result` is not
// touched. 0, or EINVAL when the handle is not pending.
int CancelAsyncRequest(uintptr_t handle);

// 0 when the resolver could be set up, else kLookupFailed.
int LookupStartupError();

// Sends every later look-up to these name servers ("127.0.0.1:5353,..."),
// in place of the system's; for tests. Look-ups under way end with
// kLookupFailed. 0 or kLookupFailed.
int SetLookupServers(const std::string& servers);

}  // namespace kovax
