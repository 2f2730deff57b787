#include "pop3/pop3_socket.h"

#include "pop3/host_lookup.h"
#include "pop3/pop3_limits.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <pthread.h>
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

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the
// server has gone; a library must not let that end its caller. The signal is
// held back on this thread while a TLS call runs and a SIGPIPE it caused is
// taken off again.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHeld() {
        if (!wasPending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {}
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

// The oldest error on this thread's OpenSSL queue, as text.
std::string OpenSslText() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

}  // namespace

void Pop3Socket::Close() {
    // No close_notify: QUIT ends the dialogue, and the server may already be gone.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Pop3Socket::StartTls(const std::string& host) {
    if (fd_ < 0) {
        failure_ = "TLS: connection closed";
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    // The TLS 1.3 suites in the order of their cost with AES instructions; all
    // three are secure, and a server that ranks its own still chooses.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                            "TLS_CHACHA20_POLY1305_SHA256") != 1) {
        failure_ = "TLS: " + OpenSslText();
        Close();
        return false;
    }
    // Records are taken from the socket as many at a time as have arrived, not
    // a header and then a body each.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), kReceiveBufferSize);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const char* caFile = std::getenv(kCaFileVariable);
    if (caFile && *caFile) {
        if (SSL_CTX_load_verify_locations(ctx.get(), caFile, nullptr) != 1) {
            failure_ = std::string("TLS: cannot read the CA file named by ") + kCaFileVariable;
            Close();
            return false;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        failure_ = "TLS: cannot open the system's CA store";
        Close();
        return false;
    }
    ssl_.reset(SSL_new(ctx.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
        failure_ = "TLS: " + OpenSslText();
        Close();
        return false;
    }
    BIO_set_callback_arg(SSL_get_rbio(ssl_.get()), reinterpret_cast<char*>(this));
    BIO_set_callback_ex(SSL_get_rbio(ssl_.get()), TlsIo);
    in6_addr binary;
    const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &binary) == 1 ||
                           ::inet_pton(AF_INET6, host.c_str(), &binary) == 1;
    // An address is checked against the certificate's IP entries, a name
    // against its DNS names; only a name goes out as SNI.
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                                 : SSL_set1_host(ssl_.get(), host.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
    if (!named) {
        failure_ = "TLS: cannot check the certificate against " + host;
        Close();
        return false;
    }
    const SigpipeHeld held;
    for (;;) {
        if (!Limit("TLS handshake")) return false;
        ERR_clear_error();
        const int rc = SSL_connect(ssl_.get());
        const int saved = errno;
        if (rc == 1) return true;
        const int error = SSL_get_error(ssl_.get(), rc);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && saved == EINTR) continue;
        const long verified = SSL_get_verify_result(ssl_.get());
        if (verified != X509_V_OK) {
            failure_ = "TLS: the server's certificate is not valid for " + host + " (" +
                       X509_verify_cert_error_string(verified) + ")";
            Close();
        } else {
            NoteTlsFailure("TLS handshake", rc, saved);
        }
        return false;
    }
}

void Pop3Socket::NoteTlsFailure(const char* what, int rc, int savedErrno) {
    const int error = SSL_get_error(ssl_.get(), rc);
    // The socket blocks with a time limit: a retry request means the limit passed.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
        (error == SSL_ERROR_SYSCALL && (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)))
        failure_ = TimedOut(what);
    else if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0) ||
             (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        failure_ = std::string(what) + ": the server closed the connection";
    else if (error == SSL_ERROR_SYSCALL)
        failure_ = std::string(what) + ": " + SystemText(savedErrno);
    else
        failure_ = std::string(what) + ": " + OpenSslText();
    Close();
}

ssize_t Pop3Socket::ReceiveTls(char* buffer, size_t maximum) {
    const SigpipeHeld held;
    size_t got = 0;
    for (;;) {
        ERR_clear_error();
        size_t n = 0;
        const int rc = SSL_read_ex(ssl_.get(), buffer + got, maximum - got, &n);
        const int saved = errno;
        if (rc == 1) {
            got += n;
            // A read gives one record; the records already received fill the
            // buffer in the same call (a server may send small ones).
            if (got < maximum && SSL_has_pending(ssl_.get()) == 1) continue;
            return static_cast<ssize_t>(got);
        }
        // A failure after data is met again by the next call.
        if (got > 0) return static_cast<ssize_t>(got);
        const int error = SSL_get_error(ssl_.get(), rc);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && saved == EINTR) continue;
        NoteTlsFailure("receive", rc, saved);
        // An end without close_notify still ends the reply; the dialogue's own
        // framing tells whether it was complete.
        return failure_.ends_with("closed the connection") ? 0 : -1;
    }
}

bool Pop3Socket::SendTls(std::string_view bytes) {
    const SigpipeHeld held;
    size_t done = 0;
    while (done < bytes.size()) {
        if (!Limit("send")) return false;
        ERR_clear_error();
        size_t written = 0;
        const int rc = SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &written);
        const int saved = errno;
        if (rc == 1) {
            done += written;
            continue;
        }
        const int error = SSL_get_error(ssl_.get(), rc);
        if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && saved == EINTR) continue;
        NoteTlsFailure("send", rc, saved);
        return false;
    }
    return true;
}

bool Pop3Socket::WaitFor(short events, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + NextWait();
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
    const int flags = ::fcntl(fd_, F_GETFL);
    applied_ = std::chrono::milliseconds(0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        failure_ = "socket options: " + SystemText(errno);
        return false;
    }
    return true;
}

std::chrono::milliseconds Pop3Socket::NextWait() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    deadlineNearer_ = left < wait_;
    return std::clamp(left, std::chrono::milliseconds(0), wait_);
}

bool Pop3Socket::Bound() {
    const std::chrono::milliseconds wait = NextWait();
    if (wait.count() <= 0) return false;
    // Set again only when it changes: near the deadline, before every call.
    if (wait == applied_ || fd_ < 0) return true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds);
    const timeval limit{static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return false;
    applied_ = wait;
    return true;
}

bool Pop3Socket::Limit(const char* what) {
    if (Bound()) return true;
    const int error = errno;
    failure_ = NextWait().count() <= 0 ? TimedOut(what) : "socket options: " + SystemText(error);
    Close();
    return false;
}

long Pop3Socket::TlsIo(BIO* bio, int operation, const char*, size_t, int, long, int ret, size_t*) {
    if (operation != BIO_CB_READ && operation != BIO_CB_WRITE) return ret;
    auto* self = reinterpret_cast<Pop3Socket*>(BIO_get_callback_arg(bio));
    if (self->Bound()) return ret;
    // Taken by the TLS call's caller as a timeout (see NoteTlsFailure).
    errno = EAGAIN;
    return -1;
}

bool Pop3Socket::Connect(const std::string& host, uint16_t port, const OutboundPolicy& policy) {
    Close();
    failure_.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::chrono::milliseconds lookUpWait = NextWait();
    const int rc = lookUpWait.count() > 0 ? LookUpWithin(host, service, hints, lookUpWait, &found) : EAI_INPROGRESS;
    if (rc != 0) {
        failure_ = rc == EAI_INPROGRESS ? TimedOut(("cannot resolve " + host).c_str())
                                        : "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    std::string refusal;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Judged on the very address connected to: a second look-up that
        // answers otherwise cannot slip past it.
        if (std::string why = policy.Refusal(host, a->ai_addr, port); !why.empty()) {
            if (refusal.empty()) refusal = std::move(why);
            continue;
        }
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
    // Only when no address was even tried: a refused one explains nothing
    // about an allowed one that failed.
    if (fd_ < 0 && !refusal.empty() && failure_.empty()) failure_ = refusal;
    return fd_ >= 0;
}

bool Pop3Socket::Send(std::string_view bytes) {
    if (ssl_) return SendTls(bytes);
    size_t done = 0;
    while (done < bytes.size()) {
        if (fd_ < 0) {
            failure_ = "send: connection closed";
            return false;
        }
        if (!Limit("send")) return false;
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
        if (!Limit("receive")) return -1;
        if (ssl_) return ReceiveTls(buffer, maximum);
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
    if (!deadlineNearer_) return std::string(what) + ": no answer within " + std::to_string(wait_.count()) + " ms";
    const bool wholeSeconds = callLimit_.count() % 1000 == 0;
    return std::string(what) + ": the fetch took longer than " +
           (wholeSeconds ? std::to_string(callLimit_.count() / 1000) + " s" : std::to_string(callLimit_.count()) + " ms");
}

}  // namespace kovax::pop3
