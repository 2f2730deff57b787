#include "pop3/tests/loopback_acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kovax::testing {

LoopbackAcceptor::LoopbackAcceptor(const std::string& what) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr asks for an ephemeral port. getsockname then overwrites addr with the bound
    // address, which is where port_ comes from. Any failing step throws.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake " + what + " server: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
}

LoopbackAcceptor::~LoopbackAcceptor() {
    Stop();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

void LoopbackAcceptor::Start(std::function<void(int fd)> serve) {
    thread_ = std::thread([this, serve = std::move(serve)] {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            // A failed poll, such as one cut short by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0) continue;
            // The stop pipe is checked before accepting, so a stop request wins even when a
            // connection is waiting too.
            if (fds[1].revents) return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    });
}

void LoopbackAcceptor::Stop() {
    // Stop without Start, or a second Stop, returns at once because no thread is joinable. The
    // destructor relies on this.
    if (!thread_.joinable()) return;
    const char stop = 's';
    (void)!::write(stopPipe_[1], &stop, 1);
    thread_.join();
}

}  // namespace kovax::testing
