/*
 * Drives CPop3Connection against the scripted POP3 server over loopback. Each test checks both the
 * results and the exact bytes the client sent. The fixture loads two messages. Reply installs a
 * hook that swaps the reply to one command. Connect starts the server before constructing the
 * connection, because the constructor connects and reads the greeting at once. The tests cover the
 * states from not connected through greeted and login under way to transaction, plus split or cut
 * replies, silence, refused TLS switches and server address parsing.
 */
#include "pop3/pop3_connection.h"

#include <gtest/gtest.h>

#include "pop3/last_failure.h"
#include "pop3/server_address.h"
#include "pop3/tests/fake_pop3_server.h"

namespace kovax::pop3 {
namespace {

using testing::FakePop3Server;
using testing::FakeReply;
using std::chrono::milliseconds;

// kMessage2 has a header line starting with a dot and a lone "." line, so the server must
// byte-stuff it. This exercises unstuffing in TOP and the size that LIST reports.
const std::string kMessage1 = "Date: Sat, 07 Feb 1998 00:25:33 +0900\r\nMessage-ID: <one@x>\r\n\r\nHello\r\n";
const std::string kMessage2 = "Subject: two\r\n.dot header\r\n\r\nBody\r\n.\r\n";

class Pop3ConnectionTest : public ::testing::Test {
protected:
    // The connection is used outside an exported call here, so nothing else
    // starts this thread's failure record afresh.
    void SetUp() override {
        server.messages = {kMessage1, kMessage2};
        CallFailure().Clear();
    }

    // Replies `text` to every command that starts with `prefix`.
    void Reply(const std::string& prefix, FakeReply reply) {
        // The hook copies prefix and reply, so it outlives this call. It matches by prefix, so
        // "LIST" also catches "LIST 2".
        server.hook = [prefix, reply](const std::string& command) -> std::optional<FakeReply> {
            if (command.rfind(prefix, 0) == 0) return reply;
            return std::nullopt;
        };
    }

    std::unique_ptr<CPop3Connection> Connect(milliseconds wait = milliseconds(5000)) {
        server.Start();
        return std::make_unique<CPop3Connection>("127.0.0.1", server.user, server.password,
                                                 server.Port(), false, wait);
    }

    FakePop3Server server;
};

// Login begins with CAPA. Top(n) asks for no body lines ("TOP 1 0"). Every command ends in a bare
// LF.
TEST_F(Pop3ConnectionTest, SendsCommandsByteForByteWithLineFeedOnly) {
    auto c = Connect();
    EXPECT_EQ(c->State(), kGreeted);
    EXPECT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_EQ(c->State(), kTransaction);
    EXPECT_EQ(c->Stat(), 2);
    // LIST reports the stored, unstuffed size, so the result equals kMessage2.size().
    EXPECT_EQ(c->List(2), static_cast<int32_t>(kMessage2.size()));
    c->Top(1);
    EXPECT_EQ(c->Dele(1), Pop3Result::kOk);
    c->Quit();
    EXPECT_EQ(c->State(), kNotConnected);
    // Destroying the connection after Quit must send nothing more.
    c.reset();  // no second QUIT
    EXPECT_EQ(server.Received(),
              "CAPA\nUSER alice\nPASS hunter2-secret\nSTAT\nLIST 2\nTOP 1 0\nDELE 1\nQUIT\n");
}

// The greeting's status is read without regard to case, unlike STAT below, where "+ok 2 320" is
// refused.
TEST_F(Pop3ConnectionTest, LowerCaseGreetingIsPositive) {
    server.greeting = FakeReply{{"+ok POP3 ready\r\n"}};
    auto c = Connect();
    EXPECT_EQ(c->State(), kGreeted);
}

// After a negative greeting nothing at all is sent, not even QUIT when the connection is
// destroyed.
TEST_F(Pop3ConnectionTest, NegativeGreetingLeavesLoginUnsent) {
    server.greeting = FakeReply{{"-ERR busy\r\n"}};
    auto c = Connect();
    EXPECT_EQ(c->State(), kNotConnected);
    EXPECT_EQ(c->Login(), Pop3Result::kNotConnected);
    c.reset();
    EXPECT_EQ(server.Received(), "");
}

// A refused USER stops before PASS, and a refused PASS stops after it. In both cases the state
// stays kLoginUnderWay and QUIT is sent on destruction.
TEST_F(Pop3ConnectionTest, RefusedUserOrPasswordEndsWithQuit) {
    struct Case {
        std::string user, password, sent;
    };
    const Case cases[] = {
        {"bob", "hunter2-secret", "CAPA\nUSER bob\nQUIT\n"},
        {"alice", "wrong", "CAPA\nUSER alice\nPASS wrong\nQUIT\n"},
    };
    for (const Case& k : cases) {
        FakePop3Server s;
        s.Start();
        {
            CPop3Connection c("127.0.0.1", k.user, k.password, s.Port(), false, milliseconds(5000));
            EXPECT_EQ(c.Login(), Pop3Result::kRefused);
            EXPECT_EQ(c.State(), kLoginUnderWay);
        }
        EXPECT_EQ(s.Received(), k.sent);
    }
}

// The STAT reply arrives in three sends ("+O", "K 2 3", "20\r\n"). Its count is read only once the
// line is whole.
TEST_F(Pop3ConnectionTest, ReplySplitAcrossReceivesIsJoined) {
    Reply("STAT", FakeReply{{"+O", "K 2 3", "20\r\n"}});
    auto c = Connect();
    ASSERT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_EQ(c->Stat(), 2);
}

// STAT needs a count, while the size after it is optional ("+OK 7" gives 7). A missing number, a
// lower-case "+ok", a negative count or one too large for int32_t are all refused. LIST needs the
// size as its second number.
TEST_F(Pop3ConnectionTest, StatAndListNeedTheirNumbers) {
    struct Case {
        const char* command;
        const char* reply;
        std::optional<int32_t> result;  // none: refused
    };
    const Case cases[] = {
        {"STAT", "+OK 0 0\r\n", 0},
        {"STAT", "+OK 7\r\n", 7},
        {"STAT", "+OK\r\n", std::nullopt},
        {"STAT", "+ok 2 320\r\n", std::nullopt},
        {"STAT", "+OK -1 0\r\n", std::nullopt},
        {"STAT", "+OK 99999999999 0\r\n", std::nullopt},
        {"STAT", "-ERR\r\n", std::nullopt},
        {"LIST", "+OK 2 320\r\n", 320},
        {"LIST", "+OK 2\r\n", std::nullopt},
        {"LIST", "-ERR no such message\r\n", std::nullopt},
    };
    for (const Case& k : cases) {
        FakePop3Server s;
        const std::string command = k.command;
        const FakeReply reply{{k.reply}};
        s.hook = [command, reply](const std::string& line) -> std::optional<FakeReply> {
            if (line.rfind(command, 0) == 0) return reply;
            return std::nullopt;
        };
        s.Start();
        CPop3Connection c("127.0.0.1", s.user, s.password, s.Port(), false, milliseconds(5000));
        ASSERT_EQ(c.Login(), Pop3Result::kOk);
        // Each row checks its own command. Both are sent after a successful login.
        EXPECT_EQ(command == "STAT" ? c.Stat() : c.List(2), k.result) << k.reply;
    }
}

// TOP's result has the status line and terminator removed and is unstuffed. "..dot header" on the
// wire comes back as ".dot header".
TEST_F(Pop3ConnectionTest, TopGivesTheUnstuffedHeaderBlock) {
    auto c = Connect();
    ASSERT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_EQ(c->Top(2).Str(), "Subject: two\r\n.dot header\r\n\r\n");
    EXPECT_EQ(c->Top(1).Str(), "Date: Sat, 07 Feb 1998 00:25:33 +0900\r\nMessage-ID: <one@x>\r\n\r\n");
}

TEST_F(Pop3ConnectionTest, NegativeTopIsEmptyAndTheDialogueGoesOn) {
    // Were the refusal read as the start of a multi-line reply, the wait for its
    // terminator would run out and the connection would be gone for STAT.
    Reply("TOP", FakeReply{{"-ERR TOP not supported\r\n"}});
    // The shorter wait bounds how long the test would hang if the refusal were misread.
    auto c = Connect(milliseconds(2000));
    ASSERT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_TRUE(c->Top(1).Empty());
    EXPECT_EQ(c->Stat(), 2);
}

TEST_F(Pop3ConnectionTest, SilentServerEndsTheReadAndTheConnection) {
    // The server swallows STAT and never answers, so only the 200 ms wait ends the read.
    Reply("STAT", FakeReply{{}, FakeReply::Then::kSilence});
    auto c = Connect(milliseconds(200));
    ASSERT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_EQ(c->Stat(), std::nullopt);
    EXPECT_NE(LastFailure().find("no answer within 200 ms"), std::string::npos) << LastFailure();
    // A late reply must never be read as the answer to a later command.
    EXPECT_EQ(c->Dele(1), Pop3Result::kRefused);
    c.reset();
    EXPECT_EQ(server.Received(), "CAPA\nUSER alice\nPASS hunter2-secret\nSTAT\n");
}

TEST_F(Pop3ConnectionTest, ClosedConnectionEndsTheRead) {
    // The server sends part of the STAT reply with no line end and then closes.
    Reply("STAT", FakeReply{{"+OK 2 32"}, FakeReply::Then::kClose});
    auto c = Connect();
    ASSERT_EQ(c->Login(), Pop3Result::kOk);
    // What arrived is judged as it is: a cut "+OK" reply still counts.
    EXPECT_EQ(c->Stat(), 2);
    // The closed connection refuses DELE without sending it.
    EXPECT_EQ(c->Dele(1), Pop3Result::kRefused);
    c.reset();
    EXPECT_EQ(server.Received(), "CAPA\nUSER alice\nPASS hunter2-secret\nSTAT\n");
}

TEST_F(Pop3ConnectionTest, RefusedConnectionLeavesStateZero) {
    uint16_t port;
    {
        // Once the server is destroyed its port has no listener, so the connect below is refused.
        FakePop3Server closed;  // its port is free again once it is gone
        port = closed.Port();
    }
    CPop3Connection c("127.0.0.1", "alice", "pw", port, false, milliseconds(2000));
    EXPECT_EQ(c.State(), kNotConnected);
    EXPECT_NE(LastFailure().find("connect"), std::string::npos) << LastFailure();
}

TEST(ServerAddress, Forms) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        uint16_t port;
        bool implicitTls;
    };
    const Case cases[] = {
        {"mail.example.jp", true, "mail.example.jp", 110, false},
        {"mail.example.jp:1110", true, "mail.example.jp", 1110, false},
        {"192.0.2.7", true, "192.0.2.7", 110, false},
        {"pop3s://mail.example.jp", true, "mail.example.jp", 995, true},
        {"POP3S://mail.example.jp:9950/", true, "mail.example.jp", 9950, true},
        {"::1", true, "::1", 110, false},
        {"[::1]:1110", true, "::1", 1110, false},
        {"pop3s://[2001:db8::1]", true, "2001:db8::1", 995, true},
        {"", false, "", 0, false},
        {"pop3s://", false, "", 0, false},
        {"host:", false, "", 0, false},
        {"host:0", false, "", 0, false},
        {"host:65536", false, "", 0, false},
        {"host:11x", false, "", 0, false},
        {"[::1", false, "", 0, false},
        {"[::1]x", false, "", 0, false},
        {"pop3://host", false, "", 0, false},
        {"imaps://host", false, "", 0, false},
        {"ho st", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ServerAddress> a = ParseServerAddress(c.text, 110);
        ASSERT_EQ(a.has_value(), c.valid);
        if (!a) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->implicitTls, c.implicitTls);
    }
}

TEST_F(Pop3ConnectionTest, ClearTextLoginOnlyWhenNoTlsIsOffered) {
    // "STLSX" is not STLS, so the login stays in clear text. "PIPELINING" is picked up by
    // Pipelines().
    server.capabilities = {"TOP", "UIDL", "PIPELINING", "STLSX"};
    auto c = Connect();
    EXPECT_EQ(c->Login(), Pop3Result::kOk);
    EXPECT_FALSE(c->IsSecure());
    EXPECT_TRUE(c->Pipelines());
    c.reset();
    // QUIT comes from the destructor, since the session reached the transaction state.
    EXPECT_EQ(server.Received(), "CAPA\nUSER alice\nPASS hunter2-secret\nQUIT\n");
}

// A server that lists STLS and then fails the switch is never sent the user
// name or the password in clear text.
TEST_F(Pop3ConnectionTest, FailedTlsSwitchSendsNoLogin) {
    struct Case {
        const char* what;
        FakeReply stls;
        const char* failure;
    };
    // The rows are: STLS refused; a second status line where a handshake should be; a close;
    // silence; and extra clear-text bytes arriving in the same send as "+OK". Each must abort
    // before USER.
    const Case cases[] = {
        {"refused", FakeReply{{"-ERR not now\r\n"}}, "refused to switch"},
        {"no handshake", FakeReply{{"+OK go ahead\r\n", "+OK fake POP3 ready\r\n"}}, "TLS handshake"},
        {"closed", FakeReply{{"+OK go ahead\r\n"}, FakeReply::Then::kClose}, "TLS handshake"},
        {"silent", FakeReply{{"+OK go ahead\r\n"}, FakeReply::Then::kSilence}, "no answer within"},
        {"bytes after the reply", FakeReply{{"+OK go ahead\r\n+OK logged in\r\n"}}, "more than its reply"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        CallFailure().Clear();
        FakePop3Server s;
        // The capability is listed in lower case and must still be recognised as STLS.
        s.capabilities = {"UIDL", "stls"};
        s.messages = {kMessage1};
        s.hook = [&](const std::string& command) -> std::optional<FakeReply> {
            if (command == "STLS") return k.stls;
            return std::nullopt;
        };
        s.Start();
        {
            // A 500 ms wait keeps the silent row short.
            CPop3Connection c("127.0.0.1", s.user, s.password, s.Port(), false, milliseconds(500));
            EXPECT_EQ(c.Login(), Pop3Result::kNotConnected);
            EXPECT_EQ(c.State(), kNotConnected);
            // With the connection gone, Stat() has no value.
            EXPECT_FALSE(c.Stat());
        }
        // The dialogue must have begun with CAPA then STLS, and nothing after that may carry the
        // user name or password.
        EXPECT_EQ(s.Received().rfind("CAPA\nSTLS\n", 0), 0u) << s.Received();
        EXPECT_EQ(s.Received().find("USER"), std::string::npos) << s.Received();
        EXPECT_EQ(s.Received().find(s.password), std::string::npos) << s.Received();
        EXPECT_NE(LastFailure().find(k.failure), std::string::npos) << LastFailure();
        EXPECT_NE(LastFailure().find("the password was not sent"), std::string::npos) << LastFailure();
    }
}

TEST_F(Pop3ConnectionTest, ImplicitTlsToAClearTextServerSendsNothingReadable) {
    server.Start();
    auto c = std::make_unique<CPop3Connection>("pop3s://127.0.0.1:" + std::to_string(server.Port()), server.user,
                                               server.password, 110, false, milliseconds(500));
    EXPECT_EQ(c->State(), kNotConnected);
    EXPECT_EQ(c->Login(), Pop3Result::kNotConnected);
    c.reset();
    EXPECT_EQ(server.Received().find("USER"), std::string::npos);
    EXPECT_NE(LastFailure().find("TLS"), std::string::npos) << LastFailure();
}

}  // namespace
}  // namespace kovax::pop3
