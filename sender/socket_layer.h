#pragma once
// The sender's socket layer: a hidden notification window routes host look-up
// and socket notifications, through a registry, to the objects that asked for
// them. Everything runs on the one thread of the message loop; no call waits.
// Error codes are errno values (EWOULDBLOCK: under way or queued) or the
// look-up errors of platform/async_lookup.h.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "platform/async_lookup.h"
#include "platform/file_descriptor.h"
#include "platform/message_loop.h"

namespace kovax::sender {

inline constexpr unsigned kLookupMessage = kWmUser + 1;
inline constexpr unsigned kSocketMessage = kWmUser + 6;

// Shows "Winsock Classes Fatal Error: text" and ends the process with status 1.
// Clean-up after the message loop does not run; handlers registered with atexit do.
[[noreturn]] void FatalError(const char* text);

// Process-wide start-up of the layer (the resolver); the program checks it before use.
class CWinsockStartup {
public:
    static const CWinsockStartup& Get();
    int Error() const { return error_; }
    bool Started() const { return error_ == 0; }
    // "Error: Can't startup Winsock." with the error, for the start-up message box.
    std::string FailureText() const;

private:
    CWinsockStartup();
    int error_ = 0;
};

class CWinsockEventCallback {
public:
    virtual ~CWinsockEventCallback() = default;
    virtual void OnNotification(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
};

// Which object a notification is for. Kind 0: a look-up request handle; kind 1: a socket.
class CEventRegistry {
public:
    enum Kind { kRequest = 0, kSocket = 1 };
    static CEventRegistry& Get();
    bool Register(uintptr_t handle, Kind kind, CWinsockEventCallback* object);  // false when present
    bool Deregister(uintptr_t handle, Kind kind);                              // false when absent
    CWinsockEventCallback* Find(uintptr_t handle, Kind kind) const;

private:
    std::map<std::pair<uintptr_t, int>, CWinsockEventCallback*> entries_;
};

// Creates the hidden window that receives every notification of the layer;
// false when it exists already. It lives until the process ends.
bool CreateNotificationWindow();
// The notification window, or none before CreateNotificationWindow.
Window* NotificationWindow();

class CLookupOwner {
public:
    virtual ~CLookupOwner() = default;
    virtual void LookupDone(uintptr_t context, int error) = 0;
};

// One asynchronous host-name look-up, for both address families.
class CHostLookup : public CWinsockEventCallback {
public:
    enum State { kIdle = 0, kPending = 1, kDone = 2 };
    ~CHostLookup() override;

    // 0, or the error (1 when a look-up is already pending). `name` must stay
    // valid while pending. The owner hears LookupDone once, unless cancelled.
    int Start(const char* name, CLookupOwner* owner, uintptr_t context);
    // 0, or 2 when no look-up is pending.
    int Cancel();
    // The addresses found, in the resolver's order, with port 0; false when none is left.
    bool FirstAddress(SocketAddress& address);
    bool NextAddress(SocketAddress& address);

    State GetState() const { return state_; }
    int LastError() const { return lastError_; }

    void OnNotification(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam) override;

protected:
    // Issues the platform request; the handle, or 0 with the error in lastError_.
    virtual uintptr_t Issue();

    State state_ = kIdle;
    uintptr_t handle_ = 0;
    int lastError_ = 0;
    const char* name_ = nullptr;
    std::vector<SocketAddress> addresses_;

private:
    CLookupOwner* owner_ = nullptr;
    uintptr_t context_ = 0;
    size_t next_ = 0;
};

// The events a stream socket delivers to its receiver.
enum StreamEvent {
    kStreamConnected = 0,   // error: the connect result
    kStreamAcceptable = 1,  // listening sockets only
    kStreamReadable = 2,
    kStreamSendEnded = 3,   // buffer: the start of the send that ended; error 0 when all went
    kStreamClosed = 4,
    kStreamTlsDone = 5,     // the handshake StartTls began ended; error 0 or EPROTO (see TlsFailure)
};

class CStreamReceiver {
public:
    virtual ~CStreamReceiver() = default;
    virtual void StreamCallback(uintptr_t context, int type, int error, const void* buffer) = 0;
};

// One non-blocking TCP socket. Sends that cannot go out at once are queued by
// reference: the caller keeps the buffer unchanged until its kStreamSendEnded.
// Once StartTls succeeded, Send and Receive carry the same bytes over TLS, with
// the same events: the TLS library reads and writes the socket through the
// layer's own notifications, so nothing ever waits.
class CStreamSocket : public CWinsockEventCallback {
public:
    enum State { kClosed = 0, kConnecting = 1, kConnected = 2 };
    ~CStreamSocket() override;

    // 0 (connected), EWOULDBLOCK (under way: kStreamConnected follows) or the error.
    int Connect(const SocketAddress& address);
    // 0 (all sent), EWOULDBLOCK (queued: kStreamSendEnded follows) or the error
    // (nothing queued).
    int Send(const void* buffer, size_t length);
    // One receive of at most `size` bytes; `size` becomes the count (0: the peer
    // closed). 0 or the error.
    int Receive(void* buffer, size_t& size);
    // Drops queued sends without events. 0.
    int Close();

    // Begins the TLS handshake on the connected socket: the server's certificate
    // must chain to the system's CA store (or to the certificates of `caFile`
    // when it is not empty) and name `host` (a name, sent as SNI, or an
    // address, matched against the certificate's IP addresses). 0: under way,
    // kStreamTlsDone follows; otherwise the error, with TlsFailure() saying why.
    // Bytes already waiting on the socket fail it: they came before the
    // handshake and cannot be the server's.
    int StartTls(const std::string& host, const std::string& caFile);
    // The handshake succeeded; Send and Receive go over TLS.
    bool Secure() const { return ssl_ != nullptr && !handshaking_; }
    // Why the last StartTls or TLS receive failed, fit to show.
    const std::string& TlsFailure() const { return tlsFailure_; }

    void SetReceiver(CStreamReceiver* receiver, uintptr_t context) {
        receiver_ = receiver;
        context_ = context;
    }
    CStreamReceiver* Receiver() const { return receiver_; }
    uintptr_t ReceiverContext() const { return context_; }
    State GetState() const { return state_; }
    int LastError() const { return lastError_; }
    bool IsOpen() const { return fd_.Valid(); }

    void OnNotification(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam) override;

private:
    struct PendingSend {
        const char* start;
        const char* at;
        size_t left;
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    int Create(int family);
    void Deliver(int type, int error, const void* buffer);
    void WorkQueue();
    // One write of the plain or the TLS stream: 0 with `sent`, EWOULDBLOCK or the error.
    int SendSome(const char* data, size_t length, size_t& sent);
    // Advances the handshake; the result is delivered when it ends.
    void Handshake();
    int TlsError(int rc, const char* what);
    // Data the TLS layer holds already is never announced by the socket.
    void AnnouncePending();

    FileDescriptor fd_;
    int lastError_ = 0;
    State state_ = kClosed;
    CStreamReceiver* receiver_ = nullptr;
    uintptr_t context_ = 0;
    std::deque<PendingSend> queue_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool handshaking_ = false;
    bool writeWantsRead_ = false;
    std::string tlsFailure_;
};

}  // namespace kovax::sender
