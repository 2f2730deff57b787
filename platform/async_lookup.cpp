/*
 * Resolves host names with c-ares and reports each result as a window message. One process-wide
 * Resolver owns the channel. c-ares names the sockets to watch through SocketState, and descriptor
 * watches and one Timer call Service, which runs c-ares and sets the timer again.
 * AsyncGetHostByName stores a Request under a new handle in `pending` and passes that handle as
 * the callback argument. Done looks the handle up, fills the caller's vector and posts the reply.
 * Cancelling only erases the entry, so Done drops an answer whose handle is gone.
 */
#include "platform/async_lookup.h"

#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

namespace kovax {
namespace {

// Where Done posts its reply and stores the addresses; the caller owns `result`.
struct Request {
    Window* window = nullptr;
    unsigned message = 0;
    std::vector<SocketAddress>* result = nullptr;
};

// One resolver for the process; its sockets and retry timer join the message loop.
class Resolver {
public:
    // Never destroyed: the process ends with its sockets.
    static Resolver& Get() {
        // Allocated on first use and never deleted, so the `this` held by timer and descriptor
        // callbacks stays valid.
        static Resolver* resolver = new Resolver;
        return *resolver;
    }

    bool Ready() const { return ready_; }
    int StartupError() const { return ready_ ? 0 : kLookupFailed; }
    ares_channel Channel() const { return channel_; }
    // Requests by handle; an entry missing when the answer arrives means the request was
    // cancelled.
    std::map<uintptr_t, Request> pending;
    // Starts at 1 and only grows, so 0 stays free as AsyncGetHostByName's failure return.
    uintptr_t nextHandle = 1;

    // Lets c-ares work on what became ready or timed out, then waits anew.
    void Service(ares_socket_t readable, ares_socket_t writable) {
        ares_process_fd(channel_, readable, writable);
        Reschedule();
    }

    void Reschedule() {
        timeval limit{};
        // ares_timeout returns null when no query is waiting; the timer is then stopped.
        if (ares_timeout(channel_, nullptr, &limit) == nullptr) {
            timer_.Stop();
            return;
        }
        // Microseconds are rounded up so the timer never fires before c-ares is due: 1 s and 1500
        // µs give 1000 + 2 = 1002 ms.
        const auto delay = std::chrono::milliseconds(limit.tv_sec * 1000 + (limit.tv_usec + 999) / 1000);
        // With no ready socket passed, c-ares can only handle timeouts and retries.
        timer_.Start(delay, [this] { Service(ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }

private:
    Resolver() {
        // On failure `ready_` stays false, and every later call reports kLookupFailed.
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
        ares_options options{};
        options.sock_state_cb = &Resolver::SocketState;
        options.sock_state_cb_data = this;
        ready_ = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB) == ARES_SUCCESS;
    }

    // c-ares calls this when the directions it wants on a socket change; the watch is replaced
    // with exactly those poll events.
    static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Resolver*>(data);
        const short events = short((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
        WatchDescriptor(fd, events, [self, fd](short revents) {
            // Errors and hang-ups count as readable so that c-ares reads the socket and sees the
            // failure.
            const bool in = revents & (POLLIN | POLLERR | POLLHUP);
            const bool out = revents & POLLOUT;
            self->Service(in ? fd : ARES_SOCKET_BAD, out ? fd : ARES_SOCKET_BAD);
        });
    }

    ares_channel channel_ = nullptr;
    bool ready_ = false;
    Timer timer_;
};

// Sorts c-ares statuses into three groups. No name or no data gives kHostNotFound. A timeout,
// server failure or refusal gives kLookupTryAgain. Any other status gives kLookupFailed.
int ErrorOf(int status) {
    switch (status) {
    case ARES_SUCCESS: return 0;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME: return kHostNotFound;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED: return kLookupTryAgain;
    default: return kLookupFailed;
    }
}

void Done(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
    Resolver& resolver = Resolver::Get();
    const auto handle = reinterpret_cast<uintptr_t>(arg);
    auto found = resolver.pending.find(handle);
    if (found == resolver.pending.end()) {  // cancelled
        if (info) ares_freeaddrinfo(info);
        return;
    }
    // Copied before the erase, which destroys the map entry.
    const Request request = found->second;
    resolver.pending.erase(found);
    int error = ErrorOf(status);
    request.result->clear();
    if (error == 0 && info) {
        for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
            // Only IPv4 and IPv6 nodes become addresses; nodes of other families are skipped.
            if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
            SocketAddress address;
            // The length is capped at the storage size so the memcpy cannot write past it.
            address.length = std::min<socklen_t>(socklen_t(node->ai_addrlen), sizeof address.storage);
            std::memcpy(&address.storage, node->ai_addr, address.length);
            // No service was asked for, so the port is cleared for the caller to set.
            address.SetPort(0);
            request.result->push_back(address);
        }
    }
    if (info) ares_freeaddrinfo(info);
    // A successful answer with no usable address is reported as kHostNotFound.
    if (error == 0 && request.result->empty()) error = kHostNotFound;
    PostMessage(request.window, request.message, handle, SelectReply(0, error));
}

}  // namespace

void SocketAddress::SetPort(uint16_t port) {
    if (storage.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    if (storage.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
}

// The reset makes a failed parse leave an empty address; IPv4 is tried before IPv6.
bool SocketAddress::FromNumeric(const std::string& text, SocketAddress& address) {
    address = SocketAddress();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        address.length = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        address.length = sizeof *v6;
        return true;
    }
    return false;
}

uintptr_t AsyncGetHostByName(Window* window, unsigned message, const std::string& name,
                             std::vector<SocketAddress>* result, int& error) {
    Resolver& resolver = Resolver::Get();
    if (!resolver.Ready()) {
        error = kLookupFailed;
        return 0;
    }
    const uintptr_t handle = resolver.nextHandle++;
    resolver.pending[handle] = Request{window, message, result};
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The callback may run before this returns (a name from the hosts file);
    // it only posts the notification, so the caller sees it later either way.
    ares_getaddrinfo(resolver.Channel(), name.c_str(), nullptr, &hints, &Done, reinterpret_cast<void*>(handle));
    // Sets the timer so the new query's timeout is handled even if no socket becomes ready.
    resolver.Reschedule();
    error = 0;
    return handle;
}

int CancelAsyncRequest(uintptr_t handle) {
    // c-ares cannot stop one query of several; its answer is dropped when it comes.
    return Resolver::Get().pending.erase(handle) != 0 ? 0 : EINVAL;
}

int LookupStartupError() { return Resolver::Get().StartupError(); }

int SetLookupServers(const std::string& servers) {
    Resolver& resolver = Resolver::Get();
    if (!resolver.Ready()) return kLookupFailed;
    // c-ares keeps its servers while queries are pending.
    ares_cancel(resolver.Channel());
    // Any server list c-ares cannot parse or apply returns kLookupFailed.
    return ares_set_servers_ports_csv(resolver.Channel(), servers.c_str()) == ARES_SUCCESS ? 0 : kLookupFailed;
}

}  // namespace kovax
