/*
 * Emulates window-message socket notifications on top of the message loop's descriptor watches. A
 * map from descriptor to Selection holds each socket's window, message, requested events and
 * arming flags. Rewatch turns that state into the poll events to watch, and OnReady turns poll
 * results into posted notifications. Receives and blocked sends re-arm reading and writing,
 * AsyncConnect switches the watch to connect completion, and EndAsyncSelect removes the entry and
 * its queued messages.
 */
#include "platform/async_socket.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <map>

namespace kovax {
namespace {

// The armed flags allow one more notification of that kind. `closeTold` set means a close or
// failed connect was reported, and nothing more is watched.
struct Selection {
    Window* window = nullptr;
    unsigned message = 0;
    unsigned events = 0;
    bool readArmed = true;
    bool writeArmed = true;
    bool connecting = false;
    bool closeTold = false;
};

std::map<int, Selection>& Selections() {
    static std::map<int, Selection> selections;
    return selections;
}

void Rewatch(int fd);

void Tell(int fd, Selection& s, unsigned event, int error) {
    PostMessage(s.window, s.message, uintptr_t(fd), SelectReply(event, error));
}

// Runs for each poll result on a watched socket; results for a socket no longer selected are
// ignored.
void OnReady(int fd, short revents) {
    auto found = Selections().find(fd);
    if (found == Selections().end()) return;
    Selection& s = found->second;
    // While connecting, writability or an error means the connect has finished; SO_ERROR gives its
    // result.
    if (s.connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        s.connecting = false;
        if (error != 0) s.closeTold = true;  // a failed connect is told once, as such
        if (s.events & kFdConnect) Tell(fd, s, kFdConnect, error);
        Rewatch(fd);
        return;
    }
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        // Data first: the close is told once everything before it was received.
        char probe;
        // Peeks one byte without taking it. More than 0 means data is waiting, 0 means an orderly
        // close, and an error other than EAGAIN or EINTR means a broken connection.
        const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            // Stays disarmed until AsyncReceive re-arms it, so data that is never received is
            // reported only once.
            s.readArmed = false;
            if (s.events & kFdRead) Tell(fd, s, kFdRead, 0);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            s.closeTold = true;
            if (s.events & kFdClose) Tell(fd, s, kFdClose, n == 0 ? 0 : errno);
        }
    }
    // A write notification is posted once per arming and never after a close was reported.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && s.writeArmed && (s.events & kFdWrite) && !s.closeTold) {
        s.writeArmed = false;
        Tell(fd, s, kFdWrite, 0);
    }
    Rewatch(fd);
}

void Rewatch(int fd) {
    auto found = Selections().find(fd);
    if (found == Selections().end()) return;
    const Selection& s = found->second;
    short events = 0;
    if (s.connecting) {
        events = POLLOUT;
    } else if (!s.closeTold) {
        // POLLIN is watched for close notifications too, because OnReady finds a close by its
        // peek.
        if (s.readArmed && (s.events & (kFdRead | kFdClose))) events |= POLLIN;
        if (s.writeArmed && (s.events & kFdWrite)) events |= POLLOUT;
    }
    WatchDescriptor(fd, events, [fd](short revents) { OnReady(fd, revents); });
}

}  // namespace

int OpenStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void AsyncSelect(int fd, Window* window, unsigned message, unsigned events) {
    if (events == 0) {
        Selections().erase(fd);
        UnwatchDescriptor(fd);
        return;
    }
    // operator[] creates the entry on the first request; asking again re-arms both directions.
    Selection& s = Selections()[fd];
    s.window = window;
    s.message = message;
    s.events = events;
    s.readArmed = s.writeArmed = true;
    Rewatch(fd);
}

int AsyncConnect(int fd, const sockaddr* address, socklen_t length) {
    const int rc = ::connect(fd, address, length);
    const int error = rc == 0 ? 0 : errno;
    if (error != 0 && error != EINPROGRESS) return error;
    // Also after an immediate success: the notification tells the result.
    auto found = Selections().find(fd);
    if (found != Selections().end()) {
        // The reset lets a reused entry report the new connection's outcome.
        found->second.connecting = true;
        found->second.closeTold = false;
        Rewatch(fd);
    }
    return error == 0 ? 0 : EWOULDBLOCK;
}

int AsyncReceive(int fd, void* buffer, size_t size, size_t& received) {
    received = 0;
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    const int error = n < 0 ? errno : 0;
    auto found = Selections().find(fd);
    if (found != Selections().end()) {
        // Re-armed even when recv failed, so the next readiness is reported.
        found->second.readArmed = true;
        Rewatch(fd);
    }
    if (n < 0) return error;
    received = size_t(n);
    return 0;
}

int AsyncSend(int fd, const void* buffer, size_t size, size_t& sent) {
    sent = 0;
    const ssize_t n = ::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
        sent = size_t(n);
        return 0;
    }
    const int error = errno;
    // Only EAGAIN re-arms writing; this is the "send would block" case after which the next write
    // notification may come.
    if (error == EAGAIN) {
        auto found = Selections().find(fd);
        if (found != Selections().end()) {
            found->second.writeArmed = true;
            Rewatch(fd);
        }
        return EWOULDBLOCK;
    }
    return error;
}

void EndAsyncSelect(int fd) {
    auto found = Selections().find(fd);
    if (found != Selections().end()) {
        // Socket numbers come back; a stale notification must not reach the next owner.
        RemoveMessages(found->second.window, found->second.message, uintptr_t(fd));
        Selections().erase(found);
    }
    UnwatchDescriptor(fd);
}

}  // namespace kovax
