/*
 * Drives the message loop in tests and sets up loopback endpoints. PumpUntil and PumpFor dispatch
 * messages until a condition holds or time runs out. Listener binds, listens and reads back the
 * port the system picked, and Unanswered connects to a listener with a zero backlog. Peer collects
 * what a socket receives, and FakeNameServer answers UDP DNS queries from its names table. The
 * watches registered here run only while a test pumps the loop.
 */
#include "sender/tests/loop_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sender/socket_layer.h"

namespace kovax::sender::testing {

using Clock = std::chrono::steady_clock;

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The deadline is fixed once at the start, so the time spent in done() counts against the
    // limit.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Watches and timers may change things without posting a message, so
        // the condition is looked at again every few milliseconds.
        Message m;
        // With 100 ms left, the wait lasts at most 5 ms before done() is checked again.
        if (WaitMessage(m, std::min(left, std::chrono::milliseconds(5)))) DispatchMessage(m);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds span) {
    // The condition is never true, so the loop always runs the full span and returns false.
    PumpUntil([] { return false; }, span);
}

void EnsureNotificationWindow() {
    if (!NotificationWindow()) CreateNotificationWindow();
}

Listener::Listener(const std::string& address, uint16_t port, int backlog) {
    // The address must be a numeric literal. Port 0 lets the system choose.
    if (!SocketAddress::FromNumeric(address, address_)) throw std::runtime_error("bad address " + address);
    address_.SetPort(port);
    fd_.Reset(::socket(address_.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (!fd_.Valid() || ::bind(fd_.Get(), address_.Get(), address_.length) != 0 ||
        ::listen(fd_.Get(), backlog) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        throw std::runtime_error("cannot listen on " + address);
    // getsockname gives the port actually bound, read from the IPv4 or IPv6 form according to the
    // family.
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    // Storing the real port lets Address() be used directly for connecting.
    address_.SetPort(port_);
}

// Returns -1 on failure, which a FileDescriptor built from it reports as not valid.
int Listener::Accept() { return ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC); }

Unanswered::Unanswered(const std::string& address, uint16_t port) : listener_(address, port, 0) {
    // One connection fills a backlog of 0; a second makes sure of it.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, so connect returns at once even if the listener never accepts the
        // connection; its result is ignored.
        FileDescriptor fd(::socket(listener_.Address().Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        (void)::connect(fd.Get(), listener_.Address().Get(), listener_.Address().length);
        fillers_.push_back(std::move(fd));
    }
    ::usleep(50 * 1000);
}

Peer::Peer(int fd) : fd_(fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Resume();
}

Peer::~Peer() { UnwatchDescriptor(fd_.Get()); }

// While paused, incoming bytes stay in the kernel until Resume.
void Peer::Pause() { UnwatchDescriptor(fd_.Get()); }

void Peer::Resume() {
    WatchDescriptor(fd_.Get(), POLLIN, [this](short) {
        char chunk[65536];
        // The socket is drained until EAGAIN on each readiness.
        for (;;) {
            const ssize_t n = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
            if (n > 0) {
                received_.append(chunk, size_t(n));
                continue;
            }
            // End of stream and any error other than EAGAIN both mark the peer closed and stop the
            // watch.
            if (n == 0 || errno != EAGAIN) {
                closed_ = true;
                UnwatchDescriptor(fd_.Get());
            }
            return;
        }
    });
}

FakeNameServer::FakeNameServer() {
    // A UDP socket bound to loopback port 0; the chosen port is read back with getsockname.
    fd_.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_.Valid() || ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake name server: cannot bind");
    port_ = ntohs(address.sin_port);
    WatchDescriptor(fd_.Get(), POLLIN, [this](short) { Answer(); });
}

FakeNameServer::~FakeNameServer() { UnwatchDescriptor(fd_.Get()); }

std::string FakeNameServer::Server() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeNameServer::Answer() {
    unsigned char query[512];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_.Get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Anything shorter than the 12-byte header is ignored and not counted.
    if (n < 12) return;
    ++queries;
    // The question: labels up to the root, then type and class (RFC 1035 4.1.2).
    size_t at = 12;
    std::string name;
    // Labels are joined with dots, so the bytes 2 m x 4 t e s t 0 give "mx.test". A label that
    // runs past the packet abandons the query.
    while (at < size_t(n) && query[at] != 0) {
        const size_t label = query[at];
        if (at + 1 + label > size_t(n)) return;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at + 1), label);
        at += 1 + label;
    }
    // at rests on the terminating zero, followed by two type bytes and two class bytes, so the
    // question ends at at + 5.
    if (at + 5 > size_t(n)) return;
    const unsigned type = unsigned(query[at + 1]) << 8 | query[at + 2];
    const size_t questionEnd = at + 5;
    // Lowercasing makes lookups ignore case, which means keys in names and silent must be lower
    // case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // A silent name gets no reply at all.
    if (std::find(silent.begin(), silent.end(), name) != silent.end()) return;

    // The reply starts as a copy of the header and question, so the ID and question are echoed.
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    const auto found = names.find(name);
    std::vector<std::string> rdata;
    if (found != names.end()) {
        for (const std::string& text : found->second) {
            unsigned char bytes[16];
            if (type == 1 && ::inet_pton(AF_INET, text.c_str(), bytes) == 1)
                rdata.emplace_back(reinterpret_cast<char*>(bytes), 4);
            if (type == 28 && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
                rdata.emplace_back(reinterpret_cast<char*>(bytes), 16);
        }
    }
    reply[2] = char(0x81);                               // response, recursion desired
    // A known name with no address of the asked type gets a NOERROR reply with zero answers.
    reply[3] = char(found == names.end() ? 0x83 : 0x80);  // recursion available; NXDOMAIN or none
    reply[6] = char(rdata.size() >> 8);
    reply[7] = char(rdata.size() & 0xFF);
    // The authority and additional counts are cleared because only answers are appended.
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    for (const std::string& data : rdata) {
        // Each record holds a pointer to the name at offset 12, the type in one byte (only 1 and
        // 28 get records), class 1, a 60-second TTL and a one-byte length.
        const char record[] = {char(0xC0), 12, 0, char(type), 0, 1, 0, 0, 0, 60, 0, char(data.size())};
        reply.append(record, sizeof record).append(data);
    }
    ::sendto(fd_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
}

}  // namespace kovax::sender::testing
