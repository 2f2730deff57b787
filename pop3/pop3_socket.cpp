#include "pop3/pop3_socket.h"

#include "pop3/host_lookup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kovax::pop3 {

namespace {

std::string SystemText(int error) { return std::strerror(error); }

}  // namespace

void Pop3Socket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Pop3Socket::WaitFor(short events, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, events, 0};
        const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc > 0) return true;
        if (rc == 0) {
            failure_ = TimedOut(what);
            return false;
        }
        if (errno != EINTR) {
            failure_ = std::string(what) + ": " + SystemText(errno);
            return false;
        }
    }
}

bool Pop3Socket::Blocking() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait_);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait_ - seconds);
    const timeval limit{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
        failure_ = "socket options: " + SystemText(errno);
        return false;
    }
    return true;
}

bool Pop3Socket::Connect(const std::string& host, uint16_t port) {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = LookUpWithin(host, service, hints, wait_, &found);
    if (rc != 0) {
        failure_ = "cannot resolve " + host + ": " +
                   (rc == EAI_INPROGRESS ? "no answer within " + std::to_string(wait_.count()) + " ms"
                                         : std::string(::gai_strerror(rc)));
        return false;
    }
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ < 0) {
            failure_ = "socket: " + SystemText(errno);
            continue;
        }
        const int one = 1;
        // Commands are small and each waits for its reply.
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool connected = ::connect(fd_, a->ai_addr, a->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS && WaitFor(POLLOUT, "connect")) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
            connected = error == 0;
            if (!connected) failure_ = "connect to " + host + ": " + SystemText(error);
        } else if (!connected && errno != EINPROGRESS) {
            failure_ = "connect to " + host + ": " + SystemText(errno);
        }
        // From here on the socket blocks, each send and receive for at most the wait.
        if (connected && Blocking()) break;
        Close();
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
}

bool Pop3Socket::Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) {
            failure_ = "send: connection closed";
            return false;
        }
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        failure_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? TimedOut("send") : "send: " + SystemText(errno);
        Close();
        return false;
    }
    return true;
}

ssize_t Pop3Socket::Receive(char* buffer, size_t maximum) {
    for (;;) {
        if (fd_ < 0) {
            failure_ = "receive: connection closed";
            return -1;
        }
        const ssize_t n = ::recv(fd_, buffer, maximum, 0);
        if (n > 0) return n;
        if (n == 0) {
            failure_ = "receive: the server closed the connection";
            Close();
            return 0;
        }
        if (errno == EINTR) continue;
        failure_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? TimedOut("receive") : "receive: " + SystemText(errno);
        Close();
        return -1;
    }
}

std::string Pop3Socket::TimedOut(const char* what) const {
    return std::string(what) + ": no answer within " + std::to_string(wait_.count()) + " ms";
}

}  // namespace kovax::pop3
