#pragma once
// Non-blocking TCP sockets whose readiness arrives as window messages, with the
// re-arming rules event-driven senders rely on: after a read notification the
// next comes only once the data was received; after a write notification the
// next comes only once a send would have blocked; connect and close are told
// once each. Each notification is message `message` to the window, with
// wParam = the socket and lParam = SelectReply(event, error).
// Errors are errno values; EWOULDBLOCK means "under way" or "try later".
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/message_loop.h"

namespace kovax {

enum SelectEvent : unsigned {
    kFdRead = 0x01,
    kFdWrite = 0x02,
    kFdAccept = 0x08,
    kFdConnect = 0x10,
    kFdClose = 0x20,
};

inline intptr_t SelectReply(unsigned event, int error) { return intptr_t((unsigned(error) & 0xFFFF) << 16 | event); }
inline unsigned SelectReplyEvent(intptr_t lParam) { return unsigned(lParam) & 0xFFFF; }
inline int SelectReplyError(intptr_t lParam) { return int((uintptr_t(lParam) >> 16) & 0xFFFF); }

// A non-blocking, close-on-exec TCP socket of `family`, or -1 with errno set.
int OpenStreamSocket(int family);

// Asks for the notifications in `events` (SelectEvent bits) of `fd` as
// `message` to `window`, replacing an earlier request; 0 asks for none.
void AsyncSelect(int fd, Window* window, unsigned message, unsigned events);

// connect(2): 0 or EWOULDBLOCK (the connect notification follows either way
// when asked for) or the error.
int AsyncConnect(int fd, const sockaddr* address, socklen_t length);
// recv(2) of at most `size` bytes; re-arms the read notification. Returns 0 and
// sets `received` (0: the peer has closed), or returns the error.
int AsyncReceive(int fd, void* buffer, size_t size, size_t& received);
// send(2) of at most `size` bytes; a send that would block re-arms the write
// notification. Returns 0 and sets `sent`, or returns the error.
int AsyncSend(int fd, const void* buffer, size_t size, size_t& sent);
// Stops the notifications and drops those still queued for this socket; call
// it before the socket is closed.
void EndAsyncSelect(int fd);

}  // namespace kovax
