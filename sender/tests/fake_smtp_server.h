#pragma once
// A scriptable SMTP server for tests, served from the message loop on an
// ephemeral loopback port, one connection at a time. By default it accepts
// everything (EHLO offers AUTH PLAIN and LOGIN, SIZE 10000000, and STARTTLS
// when it can); a hook replaces the reply to any command line. Given a TLS
// context it answers STARTTLS with a handshake, or (implicitTls) begins with one.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/message_loop.h"
#include "sender/tests/loop_testing.h"

namespace kovax::sender::testing {

// What the server does in answer: sends the pieces one after another, a few
// milliseconds apart (so the client sees separate receives), then closes the
// connection when `close` is set. No pieces and no close: silence.
struct FakeReply {
    std::vector<std::string> pieces;
    bool close = false;
};

class FakeSmtpServer {
public:
    FakeSmtpServer();
    ~FakeSmtpServer();

    FakeReply greeting{{"220 fake.test ESMTP\r\n"}};
    // Called with each command line without its CR LF, and with "." for the end
    // of the message data; a value replaces the default reply.
    std::function<std::optional<FakeReply>(const std::string& line)> hook;

    // Not owned. With it, a 2xx reply to STARTTLS is followed by the handshake.
    SSL_CTX* tlsContext = nullptr;
    // The handshake comes first, the greeting after it.
    bool implicitTls = false;
    // Sent in clear text a moment after the reply to STARTTLS, before the
    // handshake begins: what an attacker on the path would add.
    std::string injectAfterStartTls;

    uint16_t Port() const { return listener_.Port(); }
    // How many command lines came before TLS began; all of them when it never did.
    size_t CommandsBeforeTls() const { return tlsFrom_ == size_t(-1) ? commands_.size() : tlsFrom_; }
    // The name the client asked for in its TLS handshake (SNI); empty when none.
    const std::string& ServerName() const { return serverName_; }
    // The command lines received, in order (the data excluded).
    const std::vector<std::string>& Commands() const { return commands_; }
    // The message data as it came over the wire, up to (not including) the final ".\r\n".
    const std::string& Data() const { return data_; }
    bool ClientClosed() const { return clientClosed_; }

private:
    void Accept();
    void Read();
    void Act(const FakeReply& reply);
    void SendPieces(std::vector<std::string> pieces, size_t next, bool close);
    void Drop();
    void BeginTls();
    void Handshake();
    // The next bytes from the client: their count, 0 when it closed, -1 when none wait.
    ssize_t Receive(char* buffer, size_t size);
    void Send(const std::string& bytes);
    FakeReply Default(const std::string& line);

    Listener listener_;
    FileDescriptor fd_;
    std::string buffer_;
    bool inData_ = false;
    size_t scanFrom_ = 0;
    std::vector<std::string> commands_;
    std::string data_;
    bool clientClosed_ = false;
    std::vector<std::unique_ptr<Timer>> timers_;
    SSL* ssl_ = nullptr;
    bool handshaking_ = false;
    size_t tlsFrom_ = size_t(-1);
    int loginStep_ = 0;
    std::string serverName_;
};

}  // namespace kovax::sender::testing
