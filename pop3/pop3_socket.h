#pragma once
// A TCP client stream whose every connect, send and receive waits a bounded time,
// in clear text or, once StartTls() succeeded, over TLS.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <openssl/ssl.h>

#include "common/outbound_policy.h"
#include "pop3/pop3_limits.h"

namespace kovax::pop3 {

// Names a PEM file of the certificates to trust in place of the system's CA
// store (for a private CA, and for tests).
inline constexpr const char* kCaFileVariable = "KOVAX_CA_FILE";

class Pop3Socket {
public:
    // Each connect, look-up, send and receive waits at most `wait`, and none
    // lasts past `callLimit` from now: the socket then fails as on a timeout,
    // with a failure that names the limit.
    explicit Pop3Socket(std::chrono::milliseconds wait, std::chrono::milliseconds callLimit = kDefaultDeadline)
        : wait_(wait), callLimit_(callLimit), deadline_(std::chrono::steady_clock::now() + callLimit) {}
    ~Pop3Socket() { Close(); }
    Pop3Socket(const Pop3Socket&) = delete;
    Pop3Socket& operator=(const Pop3Socket&) = delete;

    // Connects to `host` (a numeric address is used as it is, a name is looked up)
    // at `port`, trying in turn each address that `policy` allows. False with
    // Failure() set otherwise (the policy's reason when it refused them all).
    bool Connect(const std::string& host, uint16_t port, const OutboundPolicy& policy);

    // Sends every byte. False when the stream is closed, fails or stays blocked
    // longer than the wait.
    bool Send(std::string_view bytes);

    // Receives up to `maximum` bytes: the count, 0 when the peer has closed the
    // stream, -1 on an error or when nothing arrived within the wait. After 0 or
    // -1 the stream is closed: a late reply must never be taken for the answer to
    // a later command.
    ssize_t Receive(char* buffer, size_t maximum);

    // Runs the TLS handshake over the open stream, verifying the server's
    // certificate against the system's CA store (or the file named by
    // KOVAX_CA_FILE) and `host` (a name or an address) against it. False with
    // Failure() set and the stream closed otherwise.
    bool StartTls(const std::string& host);
    bool IsSecure() const { return ssl_ != nullptr; }

    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // What went wrong last, for the library's failure text.
    const std::string& Failure() const { return failure_; }

private:
    bool WaitFor(short events, const char* what);
    bool Blocking();
    std::string TimedOut(const char* what) const;
    // The next wait: wait_, or the time left before the deadline when that is
    // less (noted for TimedOut); zero once it passed.
    std::chrono::milliseconds NextWait();
    // Sets the socket's timeouts to NextWait(); false once the deadline passed
    // (or the timeouts cannot be set).
    bool Bound();
    // Bound() for the next blocking call; false, with Failure() set and the
    // stream closed, when it fails.
    bool Limit(const char* what);
    // Called by OpenSSL before each read and write of the socket: one TLS call
    // may read many times (a record that arrives a byte at a time), and each
    // read must still end by the deadline.
    static long TlsIo(BIO* bio, int operation, const char* data, size_t length, int argi, long argl, int ret,
                      size_t* processed);

    ssize_t ReceiveTls(char* buffer, size_t maximum);
    bool SendTls(std::string_view bytes);
    // Failure() for a TLS call that returned `rc`, with errno as it left it.
    void NoteTlsFailure(const char* what, int rc, int savedErrno);

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    int fd_ = -1;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::chrono::milliseconds wait_;
    std::chrono::milliseconds callLimit_;
    std::chrono::steady_clock::time_point deadline_;
    bool deadlineNearer_ = false;           // the last wait was cut to the deadline
    std::chrono::milliseconds applied_{0};  // the socket's timeouts now; 0: none set
    std::string failure_;
};

}  // namespace kovax::pop3
