#pragma once
// A scriptable POP3 server for tests: listens on 127.0.0.1 at an ephemeral port
// and serves one connection after another on its own thread from a list of
// messages. A hook can replace the reply to any command to inject faults.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pop3/tests/loopback_acceptor.h"

namespace kovax::pop3::testing {

// A reply sent in pieces (each its own send, with a pause between, so the client
// sees them in separate receives), followed by what the server does next.
struct FakeReply {
    enum class Then { kContinue, kClose, kSilence };
    std::vector<std::string> pieces;
    Then then = Then::kContinue;
    std::chrono::milliseconds pause{5};  // between pieces
};

class FakePop3Server {
public:
    FakePop3Server();  // binds and listens; Start() begins serving
    ~FakePop3Server();
    FakePop3Server(const FakePop3Server&) = delete;
    FakePop3Server& operator=(const FakePop3Server&) = delete;

    // Set these before Start().
    FakeReply greeting{{"+OK fake POP3 ready\r\n"}};
    std::string user = "alice";
    std::string password = "hunter2-secret";
    std::vector<std::string> messages;  // as stored: CR LF lines, not byte-stuffed
    // Unique ids, one per message; Start() gives every message without one
    // "uid-" + its first position. They stay with their messages across sessions.
    std::vector<std::string> uids;
    bool offersUidl = true;
    // The CAPA listing, one capability a line; CAPA is refused when empty.
    std::vector<std::string> capabilities;
    // The replies to commands that arrived together leave in one send, as from
    // a pipelining server: the client may read several in one receive.
    bool joinReplies = false;
    // Called with each command line (without its line end); a value replaces
    // the normal reply.
    std::function<std::optional<FakeReply>(const std::string& command)> hook;

    void Start();
    uint16_t Port() const { return acceptor_.Port(); }

    // Every byte received from clients so far.
    std::string Received();
    // The most command lines that were waiting at once: above 1 only when a
    // client sent commands without waiting for the replies.
    size_t MostCommandsAtOnce();
    // The messages still on the server (deleted ones go at QUIT).
    std::vector<std::string> Remaining();
    // Adds a message (with a new id) between sessions.
    void Deliver(const std::string& message);
    // Adds a message under `uid`: a server that gives a new message the id of
    // one deleted before (RFC 1939 allows it).
    void Deliver(const std::string& message, const std::string& uid);

private:
    struct Session {
        bool userGiven = false;
        bool loggedIn = false;
    };
    void Serve(int fd);
    bool Send(int fd, const FakeReply& reply);
    FakeReply Answer(const std::string& command, std::vector<bool>& deleted, bool& quit,
                     Session& session);

    std::mutex mutex_;
    std::string received_;
    size_t mostAtOnce_ = 0;
    size_t nextUid_ = 1;
    kovax::testing::LoopbackAcceptor acceptor_;
};

// The message as a server sends it after "+OK": byte-stuffed, with the
// terminating line.
std::string Stuffed(const std::string& message);

}  // namespace kovax::pop3::testing
