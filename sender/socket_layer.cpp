/*
 * Wraps non-blocking sockets and asynchronous host lookups whose readiness arrives as window
 * messages. Each socket or lookup registers itself in CEventRegistry under its handle, and the one
 * notification window finds the object by the message's wParam and calls its OnNotification.
 * CStreamSocket queues sends that would block, resumes them on write notifications and reports
 * each finished buffer to its receiver. It can also switch a connected socket to TLS through
 * OpenSSL, driving the handshake from the same notifications through a custom BIO. CHostLookup
 * runs one lookup at a time and hands out its addresses in order. A failed registry update ends
 * the program.
 */
#include "sender/socket_layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "platform/async_socket.h"
#include "platform/message_box.h"

namespace kovax::sender {
namespace {

constexpr char kRegisterFailed[] = "Can't register CWinsockEventCallback object.";
constexpr char kDeregisterFailed[] = "Can't deregister CWinsockEventCallback object.";

// Every registration must succeed: a (handle, kind) pair already present makes Register return
// false, which ends the program.
void MustRegister(uintptr_t handle, CEventRegistry::Kind kind, CWinsockEventCallback* object) {
    if (!CEventRegistry::Get().Register(handle, kind, object)) FatalError(kRegisterFailed);
}

void MustDeregister(uintptr_t handle, CEventRegistry::Kind kind) {
    if (!CEventRegistry::Get().Deregister(handle, kind)) FatalError(kDeregisterFailed);
}

class CNotificationWindow : public Window {
public:
    intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override {
        CWinsockEventCallback* object = nullptr;
        // Requests and sockets are kept apart by kind, so the message decides which entry to look
        // up; other messages, and handles with no entry, are ignored.
        if (message >= kWmUser && message <= kWmUser + 5) {
            object = CEventRegistry::Get().Find(wParam, CEventRegistry::kRequest);
        } else if (message == kSocketMessage) {
            object = CEventRegistry::Get().Find(wParam, CEventRegistry::kSocket);
        } else {
            return 0;
        }
        if (object) object->OnNotification(this, message, wParam, lParam);
        return 0;
    }
};

// The pointer starts null; CreateNotificationWindow sets it once and nothing here resets it.
Window*& TheNotificationWindow() {
    static Window* window = nullptr;
    return window;
}

// The TLS library's reads and writes of the socket go through the layer's own
// calls, which re-arm its notifications as the plain stream does: a read that
// would block arms the read notification, a write that would block the write one.
int SocketBioWrite(BIO* bio, const char* data, size_t length, size_t* written) {
    // Returns 1 with the count on success, otherwise 0 with errno set; only EWOULDBLOCK marks the
    // BIO retryable, so OpenSSL reports WANT_WRITE instead of a syscall error.
    BIO_clear_retry_flags(bio);
    // NewSocketBio stores the fd in the BIO's data pointer.
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    size_t sent = 0;
    const int error = AsyncSend(fd, data, length, sent);
    if (error == 0) {
        *written = sent;
        return 1;
    }
    if (error == EWOULDBLOCK) BIO_set_retry_write(bio);
    errno = error;
    return 0;
}

int SocketBioRead(BIO* bio, char* data, size_t size, size_t* read) {
    BIO_clear_retry_flags(bio);
    const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    size_t got = 0;
    const int error = AsyncReceive(fd, data, size, got);
    if (error == 0) {
        *read = got;
        // A zero-byte read is the peer's end of stream; errno 0 and no retry flag make Receive and
        // TlsError read it as the peer closing.
        if (got == 0) errno = 0;
        return got > 0 ? 1 : 0;
    }
    if (error == EWOULDBLOCK) BIO_set_retry_read(bio);
    errno = error;
    return 0;
}

// Only flush succeeds, as a no-op, since writes go straight to the socket; every other control
// answers 0.
long SocketBioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO* NewSocketBio(int fd) {
    // Built once, on first use, and shared by every socket; if building fails, each later call
    // returns null and StartTls fails.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "event socket");
        if (!m) return m;
        BIO_meth_set_write_ex(m, SocketBioWrite);
        BIO_meth_set_read_ex(m, SocketBioRead);
        BIO_meth_set_ctrl(m, SocketBioControl);
        // Without init set, OpenSSL refuses reads and writes on the BIO.
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    if (!method) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio) BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
    return bio;
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The TLS library's last error, as a short text; its queue is left empty.
std::string LibraryError(const char* fallback) {
    // The last queued error is the most specific one; clearing the queue keeps stale entries out
    // of the next SSL_get_error.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

}  // namespace

// Shows the text in a message box, then ends the process with status 1.
void FatalError(const char* text) {
    MessageBox("Winsock Classes Fatal Error", text);
    std::exit(1);
}

CWinsockStartup::CWinsockStartup() : error_(LookupStartupError()) {}

const CWinsockStartup& CWinsockStartup::Get() {
    static const CWinsockStartup startup;
    return startup;
}

std::string CWinsockStartup::FailureText() const {
    char text[164];
    std::snprintf(text, sizeof text, "Error: Can't startup Winsock.\r\n[%d] Unknown Error.",
                  error_ == 0 ? 10000 : error_);
    return text;
}

CEventRegistry& CEventRegistry::Get() {
    static CEventRegistry* registry = new CEventRegistry;
    return *registry;
}

// Keyed by handle and kind together; a pair already present returns false and keeps its old
// object.
bool CEventRegistry::Register(uintptr_t handle, Kind kind, CWinsockEventCallback* object) {
    return entries_.emplace(std::make_pair(handle, int(kind)), object).second;
}

bool CEventRegistry::Deregister(uintptr_t handle, Kind kind) { return entries_.erase({handle, int(kind)}) != 0; }

CWinsockEventCallback* CEventRegistry::Find(uintptr_t handle, Kind kind) const {
    const auto found = entries_.find({handle, int(kind)});
    return found == entries_.end() ? nullptr : found->second;
}

bool CreateNotificationWindow() {
    // A second call creates nothing and returns false.
    if (TheNotificationWindow()) return false;
    TheNotificationWindow() = new CNotificationWindow;
    return true;
}

Window* NotificationWindow() { return TheNotificationWindow(); }

// ---------------------------------------------------------------------------

CHostLookup::~CHostLookup() {
    // A pending lookup is cancelled, so no notification reaches a destroyed object.
    if (state_ == kPending) Cancel();
}

uintptr_t CHostLookup::Issue() {
    return AsyncGetHostByName(NotificationWindow(), kLookupMessage, name_, &addresses_, lastError_);
}

int CHostLookup::Start(const char* name, CLookupOwner* owner, uintptr_t context) {
    // Only one lookup at a time: a second Start while pending returns 1 and leaves the first
    // running.
    if (state_ == kPending) return lastError_ = 1;
    state_ = kPending;
    name_ = name;
    handle_ = Issue();
    // A zero handle means the request was not issued; the object goes back to idle and lastError_
    // is returned.
    if (handle_ == 0) {
        state_ = kIdle;
        return lastError_;
    }
    owner_ = owner;
    context_ = context;
    MustRegister(handle_, CEventRegistry::kRequest, this);
    return 0;
}

int CHostLookup::Cancel() {
    if (state_ != kPending) return lastError_ = 2;
    state_ = kIdle;
    // Deregistering and clearing the owner before the cancel means a reply already queued finds no
    // object and is dropped.
    MustDeregister(handle_, CEventRegistry::kRequest);
    owner_ = nullptr;
    const int error = CancelAsyncRequest(handle_);
    // EINVAL and EALREADY count as a successful cancel; other errors are returned.
    return error == EINVAL || error == EALREADY ? 0 : error;
}

void CHostLookup::OnNotification(Window*, unsigned, uintptr_t, intptr_t lParam) {
    MustDeregister(handle_, CEventRegistry::kRequest);
    const int error = SelectReplyError(lParam);
    // A failed lookup goes back to idle, so the address calls return false and a new Start is
    // allowed.
    state_ = error != 0 ? kIdle : kDone;
    lastError_ = error;
    // owner_ is cleared before the call, so LookupDone may start a new lookup.
    CLookupOwner* owner = std::exchange(owner_, nullptr);
    if (owner) owner->LookupDone(context_, error);
}

// Resets the cursor: with three addresses, First gives [0], then Next gives [1], then [2], then
// false.
bool CHostLookup::FirstAddress(SocketAddress& address) {
    if (state_ != kDone || addresses_.empty()) return false;
    address = addresses_[0];
    next_ = 1;
    return true;
}

bool CHostLookup::NextAddress(SocketAddress& address) {
    if (state_ != kDone || next_ >= addresses_.size()) return false;
    address = addresses_[next_++];
    return true;
}

// ---------------------------------------------------------------------------

CStreamSocket::~CStreamSocket() { Close(); }

int CStreamSocket::Create(int family) {
    fd_.Reset(OpenStreamSocket(family));
    if (!fd_.Valid()) return errno;
    // Registered as the socket kind under the fd; the fd number must not already be registered.
    MustRegister(uintptr_t(fd_.Get()), CEventRegistry::kSocket, this);
    return 0;
}

int CStreamSocket::Connect(const SocketAddress& address) {
    if (!fd_.Valid()) {
        // The socket is created for the address's family on the first connect.
        if (const int error = Create(address.Family())) return lastError_ = error;
    }
    // Only connect readiness is asked for; the kFdConnect notification widens it to read, write
    // and close.
    AsyncSelect(fd_.Get(), NotificationWindow(), kSocketMessage, kFdConnect);
    const int error = AsyncConnect(fd_.Get(), address.Get(), address.length);
    // EWOULDBLOCK means the connect is under way, and its result comes as a kFdConnect
    // notification; any other error leaves state_ unchanged.
    if (error == 0) state_ = kConnected;
    if (error == EWOULDBLOCK) state_ = kConnecting;
    return lastError_ = error;
}

int CStreamSocket::Send(const void* buffer, size_t length) {
    const char* start = static_cast<const char*>(buffer);
    // Buffers go out in order: while anything is queued, a new buffer only joins the queue, and
    // the caller gets EWOULDBLOCK now and a kStreamSendEnded with this start later. Only pointers
    // are queued, so the buffer must stay valid until then.
    if (!queue_.empty()) {
        queue_.push_back({start, start, length});
        return lastError_ = EWOULDBLOCK;
    }
    size_t done = 0;
    while (done < length) {
        size_t sent = 0;
        const int error = SendSome(start + done, length - done, sent);
        // A partly sent buffer is queued from where it stopped: of 100 bytes with 60 sent,
        // start+60 with 40 left waits for the write notification.
        if (error == EWOULDBLOCK) {
            queue_.push_back({start, start + done, length - done});
            return lastError_ = error;
        }
        // Other errors return at once with nothing queued; a buffer sent whole returns 0, and
        // neither case brings a kStreamSendEnded.
        if (error != 0) return lastError_ = error;
        done += sent;
    }
    return lastError_ = 0;
}

int CStreamSocket::SendSome(const char* data, size_t length, size_t& sent) {
    sent = 0;
    if (!ssl_) return AsyncSend(fd_.Get(), data, length, sent);
    // No application data may be written during the handshake, so the buffer waits in the queue.
    if (handshaking_) return EWOULDBLOCK;
    ERR_clear_error();
    const int rc = SSL_write_ex(ssl_.get(), data, length, &sent);
    // Remembered so that a later successful read posts a write notification; such a write resumes
    // only after the peer's data arrives.
    writeWantsRead_ = rc != 1 && SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ;
    return rc == 1 ? 0 : TlsError(rc, "the TLS stream failed");
}

int CStreamSocket::TlsError(int rc, const char* what) {
    // errno is saved first, because the SSL calls that follow may change it.
    const int saved = errno;
    switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return EWOULDBLOCK;
    case SSL_ERROR_ZERO_RETURN: return ECONNRESET;
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        // A real socket error is passed on as is; errno 0 or EWOULDBLOCK here is taken as the peer
        // going away.
        if (saved != 0 && saved != EWOULDBLOCK) return saved;
        tlsFailure_ = "the server ended the connection";
        return ECONNRESET;
    // Any other reason is a protocol failure, and tlsFailure_ keeps the library's reason for the
    // caller.
    default: tlsFailure_ = std::string(what) + ": " + LibraryError("TLS error"); return EPROTO;
    }
}

int CStreamSocket::Receive(void* buffer, size_t& size) {
    if (!ssl_) {
        // On a plain socket, `size` goes in as the room and comes back as the count read.
        const int error = AsyncReceive(fd_.Get(), buffer, size, size);
        return lastError_ = error;
    }
    const size_t room = size;
    size = 0;
    // During the handshake no application data can be read, so size stays 0.
    if (handshaking_) return lastError_ = EWOULDBLOCK;
    ERR_clear_error();
    const int rc = SSL_read_ex(ssl_.get(), buffer, room, &size);
    if (rc == 1) {
        // OpenSSL may hold decrypted bytes beyond those asked for, and no socket notification
        // would come for them, so one is posted.
        AnnouncePending();
        // A write that waited for the peer's data may go on now.
        if (writeWantsRead_) PostMessage(NotificationWindow(), kSocketMessage, uintptr_t(fd_.Get()), SelectReply(kFdWrite, 0));
        return lastError_ = 0;
    }
    size = 0;
    const int reason = SSL_get_error(ssl_.get(), rc);
    // The server's close_notify, or its end of the stream: the peer has closed.
    if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && errno == 0)) {
        ERR_clear_error();
        // Returns 0 with size 0, which the caller takes as a closed stream.
        return lastError_ = 0;
    }
    return lastError_ = TlsError(rc, "the TLS stream failed");
}

void CStreamSocket::AnnouncePending() {
    if (ssl_ && SSL_pending(ssl_.get()) > 0)
        PostMessage(NotificationWindow(), kSocketMessage, uintptr_t(fd_.Get()), SelectReply(kFdRead, 0));
}

int CStreamSocket::StartTls(const std::string& host, const std::string& caFile) {
    tlsFailure_.clear();
    if (!fd_.Valid() || state_ != kConnected || ssl_) {
        tlsFailure_ = "the connection is not ready for TLS";
        return lastError_ = EINVAL;
    }
    char probe;
    // STARTTLS must begin on an empty stream: any byte already waiting, peeked without being
    // consumed, fails TLS with EPROTO.
    const ssize_t early = ::recv(fd_.Get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (early > 0) {
        tlsFailure_ = "the server sent data before the TLS handshake";
        return lastError_ = EPROTO;
    }
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // TLS 1.2 is the lowest version accepted.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        tlsFailure_ = LibraryError("TLS cannot be set up");
        return lastError_ = EPROTO;
    }
    // The peer must verify: a certificate that fails verification fails the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A server that drops the connection without close_notify has ended it all
    // the same: every SMTP reply is whole at its line end.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!caFile.empty() ? SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1
                        : SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        tlsFailure_ = caFile.empty() ? "the system's certificate store cannot be read"
                                     : "the CA file " + caFile + " cannot be read";
        ERR_clear_error();
        return lastError_ = EPROTO;
    }
    // SSL_new takes its own reference to the context, so freeing ctx at the end of the function
    // leaves ssl_ working.
    ssl_.reset(SSL_new(ctx.get()));
    BIO* bio = ssl_ ? NewSocketBio(fd_.Get()) : nullptr;
    if (!bio) {
        ssl_.reset();
        tlsFailure_ = LibraryError("TLS cannot be set up");
        return lastError_ = EPROTO;
    }
    // One BIO serves both directions; passing it twice takes a single reference.
    SSL_set_bio(ssl_.get(), bio, bio);
    // Partial writes let SSL_write_ex report what it sent, which fits the queue's loop over
    // partial sends.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    unsigned char address[16];
    // A literal address is checked against the certificate's IP entries; a name is checked as a
    // host name and also sent as SNI.
    const bool numeric = ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
    const bool named = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                               : SSL_set1_host(ssl_.get(), host.c_str()) == 1 &&
                                     SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
    if (!named) {
        ssl_.reset();
        ERR_clear_error();
        tlsFailure_ = "the server's name cannot be checked";
        return lastError_ = EPROTO;
    }
    SSL_set_connect_state(ssl_.get());
    // From here, sends queue and reads return nothing until Handshake sees the handshake end.
    handshaking_ = true;
    // The first flight only goes out: its answer comes with a later notification.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    const int error = rc == 1 ? 0 : TlsError(rc, "the TLS handshake failed");
    // The usual outcome: the first flight is out, and notifications drive the rest.
    if (error == EWOULDBLOCK) return lastError_ = 0;
    if (error == 0) {
        // Cannot happen before the server answered; treated as a finished handshake all the same.
        PostMessage(NotificationWindow(), kSocketMessage, uintptr_t(fd_.Get()), SelectReply(kFdWrite, 0));
        return lastError_ = 0;
    }
    // After a failure the socket stays plain and connected; tlsFailure_ says why wherever TlsError
    // set it.
    ssl_.reset();
    handshaking_ = false;
    return lastError_ = error;
}

void CStreamSocket::Handshake() {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) {
        handshaking_ = false;
        AnnouncePending();
        // Success and failure both reach the receiver as kStreamTlsDone, with error 0 or EPROTO.
        Deliver(kStreamTlsDone, 0, nullptr);
        return;
    }
    const int error = TlsError(rc, "the TLS handshake failed");
    if (error == EWOULDBLOCK) return;
    // A certificate failure is named by its verification error; otherwise the reason TlsError kept
    // is used.
    const long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK)
        tlsFailure_ = std::string("the server's certificate was not accepted (") +
                      X509_verify_cert_error_string(verified) + ")";
    else if (tlsFailure_.empty())
        tlsFailure_ = "the TLS handshake failed";
    ssl_.reset();
    handshaking_ = false;
    lastError_ = EPROTO;
    Deliver(kStreamTlsDone, EPROTO, nullptr);
}

int CStreamSocket::Close() {
    if (!fd_.Valid()) return 0;
    // Deregistered first so no further notification reaches this object; queued buffers are
    // dropped without a kStreamSendEnded.
    MustDeregister(uintptr_t(fd_.Get()), CEventRegistry::kSocket);
    queue_.clear();
    EndAsyncSelect(fd_.Get());
    // No close_notify is sent while the handshake is unfinished.
    if (ssl_ && !handshaking_) {
        // One try at a close_notify; the connection ends whatever comes of it.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    ssl_.reset();
    handshaking_ = false;
    writeWantsRead_ = false;
    fd_.Reset();
    state_ = kClosed;
    return lastError_ = 0;
}

void CStreamSocket::Deliver(int type, int error, const void* buffer) {
    if (receiver_) receiver_->StreamCallback(context_, type, error, buffer);
}

void CStreamSocket::WorkQueue() {
    // fd_.Valid() is checked again on each round, because the receiver may close the socket inside
    // Deliver.
    while (!queue_.empty() && fd_.Valid()) {
        PendingSend& head = queue_.front();
        int error = 0;
        while (head.left > 0) {
            size_t sent = 0;
            error = SendSome(head.at, head.left, sent);
            if (error != 0) break;
            head.at += sent;
            head.left -= sent;
        }
        if (error == EWOULDBLOCK) return;  // the next write notification resumes here
        // The start is read before pop_front; the receiver tells the finished send by it.
        const char* start = head.start;
        queue_.pop_front();
        lastError_ = error;
        // The receiver may send more, or close the socket, from here.
        Deliver(kStreamSendEnded, error, start);
    }
}

void CStreamSocket::OnNotification(Window*, unsigned, uintptr_t, intptr_t lParam) {
    if (!receiver_) return;
    const int error = SelectReplyError(lParam);
    if (handshaking_) {
        // Every sign from the peer, its close included, moves the handshake on.
        if (SelectReplyEvent(lParam) != kFdConnect) Handshake();
        return;
    }
    switch (SelectReplyEvent(lParam)) {
    case kFdRead:
        // A write that was waiting on the peer's data may finish now that data has arrived.
        if (writeWantsRead_) WorkQueue();
        // WorkQueue may have let the receiver close the socket.
        if (fd_.Valid()) Deliver(kStreamReadable, error, nullptr);
        break;
    case kFdWrite: WorkQueue(); break;
    case kFdAccept: Deliver(kStreamAcceptable, error, nullptr); break;
    case kFdConnect:
        // A failed connect is reported with its error and leaves state_ and the notification mask
        // as they were.
        if (error == 0) {
            AsyncSelect(fd_.Get(), NotificationWindow(), kSocketMessage, kFdRead | kFdWrite | kFdClose);
            state_ = kConnected;
        }
        Deliver(kStreamConnected, error, nullptr);
        break;
    case kFdClose: Deliver(kStreamClosed, error, nullptr); break;
    default: break;
    }
}

}  // namespace kovax::sender
