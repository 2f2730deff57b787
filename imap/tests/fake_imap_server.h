#pragma once
// A scriptable IMAP server for tests: listens on 127.0.0.1 at an ephemeral port
// and serves one connection after another on its own thread, from one INBOX.
// It knows the commands the fetch sends and nothing else; it speaks clear text
// only (a STARTTLS it accepts cannot go on).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pop3/tests/loopback_acceptor.h"

namespace kovax::imap::testing {

struct FakeMessage {
    uint32_t uid;
    std::string text;  // CR LF lines
    bool deleted = false;
};

class FakeImapServer {
public:
    FakeImapServer();
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    // Set before Start(); the mailbox may change between sessions through Deliver etc.
    std::string user = "alice";
    std::string password = "hunter2-secret";
    std::vector<std::string> capabilities = {"IMAP4rev1", "UIDPLUS", "AUTH=PLAIN"};
    std::string loginRefusal = "NO [AUTHENTICATIONFAILED] Authentication failed.";
    std::string startTlsAnswer = "BAD TLS not available";
    uint32_t validity = 1000;
    // Closes the connection after this many bytes of the message literal of
    // the UID given (once), as a connection cut inside a literal.
    std::optional<std::pair<uint32_t, size_t>> cutInside;
    // Called with each command line; a value is sent in place of the answer.
    std::function<std::optional<std::string>(const std::string& line)> hook;

    void Start();
    uint16_t Port() const { return acceptor_.Port(); }

    void Deliver(const std::string& text);
    // New UIDs for every message under a new UIDVALIDITY (a recreated mailbox).
    void Renumber(uint32_t newValidity);
    void MarkDeleted(uint32_t uid);
    std::vector<FakeMessage> Mailbox();
    // Every byte received from clients so far.
    std::string Received();

private:
    void Serve(int fd);
    // The answer to one command; false to close the connection after it.
    bool Answer(int fd, const std::string& line, bool& loggedIn, bool& authenticating);
    void SendAll(int fd, const std::string& bytes);

    std::mutex mutex_;
    std::vector<FakeMessage> mailbox_;
    uint32_t nextUid_ = 1;
    std::string received_;
    std::string authTag_;
    kovax::testing::LoopbackAcceptor acceptor_;
};

}  // namespace kovax::imap::testing
