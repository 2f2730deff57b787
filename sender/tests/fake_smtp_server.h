#pragma once
// A scriptable SMTP server for tests, served from the message loop on an
// ephemeral loopback port, one connection at a time. By default it accepts
// everything; a hook replaces the reply to any command line.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    uint16_t Port() const { return listener_.Port(); }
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
};

}  // namespace kovax::sender::testing
