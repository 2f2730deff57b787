// The IMAP fetch against a real Dovecot: IMAP with STARTTLS on 127.0.0.1:10143
// and IMAPS on :10993, started by the POP3 tests' CTest fixture. The mailbox is
// loaded by writing Maildir files behind the server's back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/box_store.h"
#include "imap/imap_fetch.h"
#include "platform/testing/scoped_temp_dir.h"
#include "pop3/tests/dovecot_maildir.h"

namespace kovax::imap {
namespace {

namespace fs = std::filesystem;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

// Relay always connects onward to this port, so a relayed fetch reaches Dovecot's STARTTLS
// listener and never the IMAPS one.
constexpr uint16_t kImapPortUnderTest = 10143;
// Every test message carries this Date header, so Stored() can derive the expected file name from
// the same value through MakeDateKey.
constexpr const char kDate[] = "Sat, 07 Feb 1998 00:25:33 +0900";

// Builds a CR LF message whose Message-ID is `id`; the body is appended as given, so callers end
// it with CR LF themselves.
std::string Message(const std::string& id, const std::string& body) {
    return "Date: " + std::string(kDate) + "\r\nMessage-ID: <" + id + ">\r\nSubject: test\r\n\r\n" + body;
}

std::string Stored(const std::string& id) { return MakeDateKey(kDate) + "_" + id + ".eml"; }

// Passes one connection from 127.0.0.1:Port() to Dovecot's IMAP port, leaving
// from 127.0.0.2: Dovecot takes a connection from its own address as secure
// and would then offer clear-text logins. With `stripStartTls`, the server's
// STARTTLS capability is taken out on the way, as an attacker in the path would.
class Relay {
public:
    explicit Relay(bool stripStartTls) : strip_(stripStartTls) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The listening socket is shut down before the join and closed only after it, so Run never
    // polls or accepts on a closed or reused descriptor.
    ~Relay() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    uint16_t Port() const { return port_; }

private:
    void Run() {
        pollfd accept{listen_, POLLIN, 0};
        if (::poll(&accept, 1, 10000) <= 0) return;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kImapPortUnderTest);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            char buffer[65536];
            // Bounded: the fetch ends within seconds, the relay with it.
            for (int rounds = 0; rounds < 100000; ++rounds) {
                // Each round moves one recv's worth in one direction; when both sides are readable
                // the client is served first and the server's bytes wait for the next round.
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 10000) <= 0) break;
                const int in = fds[0].revents ? client : server;
                const ssize_t n = ::recv(in, buffer, sizeof buffer, 0);
                // Zero means one side closed; the loop ends and both sockets are closed, so the
                // other side sees the end too.
                if (n <= 0) break;
                std::string bytes(buffer, size_t(n));
                // Only bytes from the server are rewritten: each " STARTTLS" (nine bytes) is cut,
                // so a capability list such as "[CAPABILITY IMAP4rev1 STARTTLS ...]" reaches the
                // fetch without it.
                if (in == server && strip_)
                    for (size_t at; (at = bytes.find(" STARTTLS")) != std::string::npos;) bytes.erase(at, 9);
                // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
                // SIGPIPE in the test process.
                if (::send(in == client ? server : client, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(server);
        ::close(client);
    }

    bool strip_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Built on DovecotMaildirTest, from which Load, Deliver, OnServer, LogLines, AwaitLogLine, kUser
// and kPassword are used; the box lives under its own temporary directory so the record kept
// beside it starts empty.
class ImapDovecotTest : public kovax::testing::DovecotMaildirTest {
protected:
    ImapDovecotTest() : DovecotMaildirTest(2) {}

    void SetUp() override {
        fs::create_directories(dir.Path() + "/in");
        box = dir.Path() + "/in";
        DovecotMaildirTest::SetUp();
    }

    // Maps each file name in the current box to its contents, so tests can compare stored files
    // with the loaded messages byte for byte.
    std::map<std::string, std::string> Box() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(box))
            files[e.path().filename().string()] = ReadWholeFile(e.path().string());
        return files;
    }

    // One fetch of the test account from `server` into the current box, waiting up to 20 seconds
    // on the real server; the result is FetchImapAccount's, a count of stored messages or a code
    // such as kNoConnection, and its failures go to the fixture's `failures`.
    int32_t Fetch(const std::string& server, bool deleteOn, const char* password = kPassword) {
        ImapAccount account;
        account.server = server;
        account.user = kUser;
        account.password = password;
        account.wait = std::chrono::seconds(20);
        return FetchImapAccount(account, box, ".eml", deleteOn, failures);
    }

    // Dovecot's IMAP login lines so far.
    static constexpr const char* kLogin = "imap-login: Info: Login: user=<";
    std::vector<std::string> Logins() const { return LogLines(kLogin); }
    static bool FromOtherAddress(const std::string& line) { return line.find("rip=127.0.0.2,") != std::string::npos; }

    // The "validity" line of the account's record.
    std::string RecordedValidity() const {
        // Scans the record directory beside the box for a file whose name starts with "imap-" and
        // returns its whole "validity ..." line, or an empty string when none is found; searching
        // with the leading newline keeps the match at the start of a line.
        for (const auto& e : fs::directory_iterator(dir.Path() + "/.fennick")) {
            const std::string text = ReadWholeFile(e.path().string());
            const size_t at = text.find("\nvalidity ");
            if (e.path().filename().string().starts_with("imap-") && at != std::string::npos)
                return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        }
        return {};
    }

    ScopedTempDir dir;
    std::string box;
    FailureRecord failures;
};

TEST_F(ImapDovecotTest, KeepModeTwiceThenNewMailOverEachWayOfConnecting) {
    // Each pass uses a fresh target directory, so neither the box nor the record kept beside it
    // carries over from the other way of connecting.
    for (const char* server : {"imap://127.0.0.1:10143", "imaps://127.0.0.1:10993"}) {
        SCOPED_TRACE(server);
        ScopedTempDir target;
        fs::create_directories(target.Path() + "/in");
        box = target.Path() + "/in";
        const std::vector<std::string> messages = {Message("one@kovax", "first\r\n"),
                                                   Message("two@kovax", "..dotted\r\n.\r\n{5}\r\n")};
        Load(messages);
        EXPECT_EQ(Fetch(server, false), 2) << failures.Text();
        EXPECT_EQ(failures.Text(), "");
        ASSERT_EQ(Box().size(), 2u);
        EXPECT_EQ(Box().at(Stored("one@kovax")), messages[0]);
        EXPECT_EQ(Box().at(Stored("two@kovax")), messages[1]);
        const auto logins = Logins();
        ASSERT_FALSE(logins.empty());
        // Both ways of connecting must end in TLS: the last Dovecot login line carries ", TLS"
        // after STARTTLS as well as over IMAPS.
        EXPECT_NE(logins.back().find(", TLS"), std::string::npos) << logins.back();
        // Keep mode remembers what it stored, so a second fetch of the unchanged mailbox stores
        // nothing.
        EXPECT_EQ(Fetch(server, false), 0) << failures.Text();
        EXPECT_EQ(Box().size(), 2u);
        Deliver(Message("three@kovax", "third\r\n"));
        EXPECT_EQ(Fetch(server, false), 1) << failures.Text();
        EXPECT_EQ(Box().size(), 3u);
        // Three messages still on the server show that keep mode deleted none of them.
        EXPECT_EQ(OnServer(), 3u);
    }
}

TEST_F(ImapDovecotTest, DeleteModeEmptiesTheMailbox) {
    // A body of 3 MiB checks that a large literal is stored whole and unchanged.
    const std::string big = Message("big@kovax", std::string(3 * 1024 * 1024, 'b') + "\r\n");
    Load({Message("a@kovax", "a\r\n"), big, Message("c@kovax", "c\r\n")});
    EXPECT_EQ(Fetch("imap://127.0.0.1:10143", true), 3) << failures.Text();
    EXPECT_EQ(Box().size(), 3u);
    EXPECT_EQ(Box().at(Stored("big@kovax")), big);
    // Delete mode leaves the server empty, so the following fetch finds nothing to store.
    EXPECT_EQ(OnServer(), 0u);
    EXPECT_EQ(Fetch("imap://127.0.0.1:10143", true), 0) << failures.Text();
}

TEST_F(ImapDovecotTest, ChangedUidValidityDuplicatesNothing) {
    const std::vector<std::string> messages = {Message("one@kovax", "1\r\n"), Message("two@kovax", "2\r\n")};
    Load(messages);
    EXPECT_EQ(Fetch("imap://127.0.0.1:10143", false), 2) << failures.Text();
    const std::string before = RecordedValidity();
    // Dovecot's UID list goes: the same mail comes back under a new UIDVALIDITY
    // (Dovecot takes the time in seconds for it).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Reloading the same two messages gives them new UIDs under the new validity; the fetch must
    // recognise them as stored and bring only the third.
    Load(messages);
    Deliver(Message("three@kovax", "3\r\n"));
    EXPECT_EQ(Fetch("imap://127.0.0.1:10143", false), 1) << failures.Text();
    // The record must take the new validity, or the next fetch would compare UIDs against the old
    // one.
    EXPECT_NE(RecordedValidity(), before);
    EXPECT_EQ(Box().size(), 3u);
    EXPECT_TRUE(Box().count(Stored("three@kovax")));
    EXPECT_EQ(Fetch("imap://127.0.0.1:10143", false), 0) << failures.Text();
}

TEST_F(ImapDovecotTest, FromAnotherAddressTheLoginGoesOnlyInsideTls) {
    Load({Message("relay@kovax", "r\r\n")});
    {
        // Dovecot offers STARTTLS and refuses clear-text logins (LOGINDISABLED).
        const size_t before = Logins().size();
        Relay relay(false);
        EXPECT_EQ(Fetch("imap://127.0.0.1:" + std::to_string(relay.Port()), false), 1) << failures.Text();
        const auto login = AwaitLogLine(kLogin, before, FromOtherAddress, std::chrono::seconds(5));
        ASSERT_TRUE(login);
        EXPECT_NE(login->find(", TLS"), std::string::npos) << *login;
    }
    {
        // STARTTLS taken out on the way: nothing safe is left, and nothing is sent.
        const size_t before = Logins().size();
        Relay relay(true);
        // With STARTTLS stripped the fetch gives up before logging in, reporting no connection
        // instead of sending the password in clear text.
        EXPECT_EQ(Fetch("imap://127.0.0.1:" + std::to_string(relay.Port()), false), kNoConnection);
        EXPECT_NE(failures.Text().find("the password was not sent"), std::string::npos) << failures.Text();
        // Half a second without a login line from the relay's address shows Dovecot never received
        // a login.
        EXPECT_FALSE(AwaitLogLine(kLogin, before, FromOtherAddress, std::chrono::milliseconds(500)));
    }
}

TEST_F(ImapDovecotTest, RefusedLoginNamesTheServersAnswerAndNotThePassword) {
    Load({Message("a@kovax", "a\r\n")});
    // A wrong password ends in kLoginRefused, the failure text quotes the server's response code
    // and never the password, and nothing is stored.
    EXPECT_EQ(Fetch("imaps://127.0.0.1:10993", false, "wrong-secret"), kLoginRefused);
    EXPECT_NE(failures.Text().find("AUTHENTICATIONFAILED"), std::string::npos) << failures.Text();
    EXPECT_EQ(failures.Text().find("wrong-secret"), std::string::npos);
    EXPECT_TRUE(Box().empty());
    // The certificate names 127.0.0.1 only.
    EXPECT_EQ(Fetch("imaps://localhost:10993", false), kNoConnection);
    EXPECT_NE(failures.Text().find("not valid for localhost"), std::string::npos) << failures.Text();
}

}  // namespace
}  // namespace kovax::imap
