/*
 * Serves one SMTP client at a time from the message loop. The listener's watch calls Accept, and
 * the connection's watch calls Read, which splits incoming bytes into command lines or message
 * data and answers each from the hook or from Default. Act and SendPieces send each reply, spacing
 * its pieces apart with timers and closing the connection afterwards when asked. With a TLS
 * context, BeginTls and Handshake put an OpenSSL session on the same socket, and from then on
 * Receive and Send go through it. Drop ends a connection, whether the client closed it, the
 * handshake failed, a reply asked for it or the server is destroyed.
 */
#include "sender/tests/fake_smtp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovax::sender::testing {

FakeSmtpServer::FakeSmtpServer() {
    // The listener stays watched for the server's whole life, and each readiness lets Accept take
    // one pending connection.
    WatchDescriptor(listener_.Fd(), POLLIN, [this](short) { Accept(); });
}

FakeSmtpServer::~FakeSmtpServer() {
    // The listener is unwatched first so that Accept cannot run while the open connection is being
    // dropped.
    UnwatchDescriptor(listener_.Fd());
    Drop();
}

void FakeSmtpServer::Accept() {
    FileDescriptor fd(listener_.Accept());
    // A connection that arrives while another is open is not kept.
    if (!fd.Valid() || fd_.Valid()) return;  // one client at a time
    fd_ = std::move(fd);
    ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
    // Parsing state is reset for each client, but commands_ and data_ are not, so Commands()
    // gathers lines across connections.
    buffer_.clear();
    inData_ = false;
    clientClosed_ = false;
    loginStep_ = 0;
    WatchDescriptor(fd_.Get(), POLLIN, [this](short) { Read(); });
    // With implicit TLS, the greeting waits until Handshake succeeds.
    if (implicitTls && tlsContext) return BeginTls();
    Act(greeting);
}

void FakeSmtpServer::Drop() {
    if (!fd_.Valid()) return;
    UnwatchDescriptor(fd_.Get());
    // Nulling ssl_ makes Receive and Send use the plain socket for the next client.
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    handshaking_ = false;
    fd_.Reset();
}

void FakeSmtpServer::BeginTls() {
    ssl_ = SSL_new(tlsContext);
    SSL_set_fd(ssl_, fd_.Get());
    SSL_set_accept_state(ssl_);
    handshaking_ = true;
    // CommandsBeforeTls reports this count, which is the number of lines taken before the
    // handshake began.
    tlsFrom_ = commands_.size();
    // If the handshake needs more bytes, Read calls Handshake again on each readiness while
    // handshaking_ is set.
    Handshake();
}

void FakeSmtpServer::Handshake() {
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        handshaking_ = false;
        if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) serverName_ = name;
        if (implicitTls) Act(greeting);
        return;
    }
    const int error = SSL_get_error(ssl_, rc);
    // Nothing more can be done until the socket is readable again.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    // A client that refused the certificate, or sent no TLS at all.
    clientClosed_ = true;
    Drop();
}

ssize_t FakeSmtpServer::Receive(char* buffer, size_t size) {
    if (!ssl_) {
        const ssize_t n = ::recv(fd_.Get(), buffer, size, 0);
        // recv's result is mapped to Receive's convention: 0 covers both an orderly close and any
        // error other than EAGAIN, so Read drops the connection in either case.
        return n >= 0 ? n : errno == EAGAIN ? -1 : 0;
    }
    const int n = SSL_read(ssl_, buffer, int(size));
    if (n > 0) return n;
    const int error = SSL_get_error(ssl_, n);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

void FakeSmtpServer::Send(const std::string& bytes) {
    // While the handshake runs, bytes go out on the raw socket. MSG_NOSIGNAL keeps a closed peer
    // from raising SIGPIPE.
    if (ssl_ && !handshaking_) SSL_write(ssl_, bytes.data(), int(bytes.size()));
    else (void)!::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FakeSmtpServer::Read() {
    // Until the handshake ends, the bytes on the socket belong to OpenSSL.
    if (handshaking_) return Handshake();
    char chunk[65536];
    const ssize_t n = Receive(chunk, sizeof chunk);
    if (n == 0) {
        clientClosed_ = true;
        Drop();
        return;
    }
    if (n < 0) return;
    // A TLS record may hold more than this read took.
    if (ssl_ && SSL_pending(ssl_) > 0) {
        timers_.push_back(std::make_unique<Timer>());
        timers_.back()->Start(std::chrono::milliseconds(0), [this] {
            if (fd_.Valid()) Read();
        });
    }
    buffer_.append(chunk, size_t(n));
    for (;;) {
        if (inData_) {
            // The data ends with a line holding only a dot (RFC 5321 4.1.1.4).
            size_t end = 0;
            // A buffer that starts with ".\r\n" is empty data, and end stays 0. For "Hi\r\n.\r\n",
            // at is 2 and end is 4, so data_ is "Hi\r\n" and 4+3 bytes are erased.
            if (buffer_.rfind(".\r\n", 0) != 0) {
                const size_t at = buffer_.find("\r\n.\r\n", scanFrom_);
                if (at == std::string::npos) {
                    // The next search starts four bytes before the end, so a terminator split
                    // across two reads is still found without rescanning the whole message.
                    scanFrom_ = buffer_.size() < 4 ? 0 : buffer_.size() - 4;
                    return;
                }
                end = at + 2;
            }
            data_ = buffer_.substr(0, end);
            buffer_.erase(0, end + 3);
            scanFrom_ = 0;
            inData_ = false;
            std::optional<FakeReply> reply = hook ? hook(".") : std::nullopt;
            Act(reply ? *reply : FakeReply{{"250 2.0.0 queued\r\n"}});
            // A reply with no pieces and close set drops the connection inside Act.
            if (!fd_.Valid()) return;
            continue;
        }
        const size_t lf = buffer_.find("\r\n");
        if (lf == std::string::npos) return;
        const std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 2);
        commands_.push_back(line);
        std::optional<FakeReply> reply = hook ? hook(line) : std::nullopt;
        const FakeReply answer = reply ? *reply : Default(line);
        // Only a 3xx answer to DATA enters data mode, so a hook that rejects DATA keeps the server
        // reading commands.
        if (line == "DATA" && !answer.pieces.empty() && answer.pieces[0][0] == '3') inData_ = true;
        Act(answer);
        if (!fd_.Valid()) return;
        if (line == "STARTTLS" && tlsContext && !ssl_ && !answer.pieces.empty() && answer.pieces[0][0] == '2') {
            // What the client sent after STARTTLS is not taken into the TLS stream.
            buffer_.clear();
            if (injectAfterStartTls.empty()) return BeginTls();
            timers_.push_back(std::make_unique<Timer>());
            // The injected text follows the STARTTLS reply by 20 ms, still in clear text, and then
            // the handshake begins.
            timers_.back()->Start(std::chrono::milliseconds(20), [this] {
                if (!fd_.Valid()) return;
                Send(injectAfterStartTls);
                BeginTls();
            });
            return;
        }
    }
}

FakeReply FakeSmtpServer::Default(const std::string& line) {
    // AUTH LOGIN: the user name, then the password, each on a line of its own.
    if (loginStep_ > 0) return --loginStep_ > 0 ? FakeReply{{"334 UGFzc3dvcmQ6\r\n"}} : FakeReply{{"235 2.7.0 ok\r\n"}};
    if (line.rfind("EHLO ", 0) == 0)
        return {{"250-fake.test\r\n" + std::string(tlsContext && !ssl_ ? "250-STARTTLS\r\n" : "") +
                 "250-AUTH PLAIN LOGIN\r\n250 SIZE 10000000\r\n"}};
    if (line.rfind("AUTH PLAIN ", 0) == 0) return {{"235 2.7.0 ok\r\n"}};
    if (line == "AUTH LOGIN") {
        loginStep_ = 2;
        return {{"334 VXNlcm5hbWU6\r\n"}};
    }
    if (line == "STARTTLS") return {{"220 go ahead\r\n"}};
    if (line == "DATA") return {{"354 go ahead\r\n"}};
    // The 221 reply is sent first, and the connection is closed after it.
    if (line == "QUIT") return {{"221 bye\r\n"}, true};
    return {{"250 ok\r\n"}};
}

void FakeSmtpServer::Act(const FakeReply& reply) { SendPieces(reply.pieces, 0, reply.close); }

// pieces is taken by value because each timer lambda carries its own copy after the reply is gone.
void FakeSmtpServer::SendPieces(std::vector<std::string> pieces, size_t next, bool close) {
    // The connection may have ended before a timer fires.
    if (!fd_.Valid()) return;
    if (next < pieces.size()) {
        Send(pieces[next]);
        // Closing also waits behind a timer. For {"221 bye\r\n"} with close set, the piece is
        // sent, and 5 ms later SendPieces runs with next = 1 and drops the connection.
        if (next + 1 < pieces.size() || close) {
            // The rest goes after a pause, so the client reads it separately.
            timers_.push_back(std::make_unique<Timer>());
            timers_.back()->Start(std::chrono::milliseconds(5), [this, pieces, next, close] {
                SendPieces(pieces, next + 1, close);
            });
        }
        return;
    }
    if (close) Drop();
}

}  // namespace kovax::sender::testing
