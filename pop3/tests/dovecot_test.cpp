// Fennick's exports against a real Dovecot on 127.0.0.1:110 (with STLS),
// 127.0.0.1:995 (POP3S) and 127.0.0.2:110 (clear text, no STLS), which the CTest fixture starts before these tests and
// stops after them. The mailbox is loaded by writing Maildir files behind the
// server's back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "common/box_store.h"
#include "platform/testing/scoped_temp_dir.h"
#include "pop3/fennick.h"
#include "pop3/tests/dovecot_maildir.h"

namespace {

namespace fs = std::filesystem;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

// A fixed date gives every stored file the same key prefix, so the tests can name the expected
// files in advance.
constexpr const char kDate[] = "Sat, 07 Feb 1998 00:25:33 +0900";

// Builds a CR LF message with Date and Message-ID headers; `extra` goes in before Subject, as for
// "Status: RO\r\n".
std::string Message(const std::string& id, const std::string& body, const std::string& extra = "") {
    return "Date: " + std::string(kDate) + "\r\nMessage-ID: <" + id + ">\r\n" + extra +
           "Subject: test\r\n\r\n" + body;
}

// Stored files are expected under Key() + "_" + Message-ID + ".eml".
std::string Key() { return kovax::MakeDateKey(kDate); }

// A box "in" inside `dir`: the ids records go beside the box, in `dir`.
std::string InBox(const ScopedTempDir& dir) {
    fs::create_directories(dir.Path() + "/in");
    return dir.Path() + "/in";
}

class DovecotTest : public kovax::testing::DovecotMaildirTest {
protected:
    DovecotTest() : DovecotMaildirTest(1) {}

    // The box is chosen before the base SetUp, which checks the Maildir and empties the mailbox.
    void SetUp() override {
        box = InBox(dir);
        DovecotMaildirTest::SetUp();
    }

    // The stored messages (temporary dot-files left out).
    std::map<std::string, std::string> Box() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(box))
            if (e.path().filename().string()[0] != '.')
                files[e.path().filename().string()] = ReadWholeFile(e.path().string());
        return files;
    }

    // The result is the number of messages stored; the tests expect -3 for a refused login and -1
    // for a refused certificate.
    int32_t Retrieve(bool deleteOn, const char* server = "127.0.0.1") {
        return POP3_RetrieveAllMessages(server, kUser, kPassword, box.c_str(), ".eml", deleteOn);
    }

    // Dovecot's log lines of logins so far ("..., TLS, ..." when over TLS).
    static constexpr const char* kLogin = "Login: user=<";
    std::vector<std::string> Logins() const { return LogLines(kLogin); }

    ScopedTempDir dir;
    std::string box;
};

// Each pass gets a fresh target directory, so the ids records beside the box start empty and the
// second pass fetches all three again. The second message tests dot handling: its body has a line
// starting with two dots and a line holding only ".", which must come back unchanged.
TEST_F(DovecotTest, ThreeMessagesWithAndWithoutDeletion) {
    const std::vector<std::string> messages = {Message("one@kovax", "first\r\n"),
                                               Message("two@kovax", "..dotted\r\n.\r\nsecond\r\n"),
                                               Message("three@kovax", "third\r\n")};
    for (const bool deleteOn : {false, true}) {
        SCOPED_TRACE(deleteOn ? "deletion on" : "deletion off");
        ScopedTempDir target;
        box = InBox(target);
        Load(messages);
        EXPECT_EQ(Retrieve(deleteOn), 3);
        const auto files = Box();
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files.at(Key() + "_one@kovax.eml"), messages[0]);
        EXPECT_EQ(files.at(Key() + "_two@kovax.eml"), messages[1]);
        EXPECT_EQ(files.at(Key() + "_three@kovax.eml"), messages[2]);
        EXPECT_EQ(OnServer(), deleteOn ? 0u : 3u);
        // The box goes back to the fixture's directory before `target` is destroyed at the end of
        // the iteration.
        box = InBox(dir);
    }
}

// The message marked "Status: RO" is not stored and does not count in the result, yet with
// deletion on it is still removed from the server.
TEST_F(DovecotTest, ReadMessageIsSkippedAndDeletedWhenDeletionIsOn) {
    for (const bool deleteOn : {false, true}) {
        SCOPED_TRACE(deleteOn ? "deletion on" : "deletion off");
        ScopedTempDir target;
        box = InBox(target);
        Load({Message("read@kovax", "old\r\n", "Status: RO\r\n"), Message("new@kovax", "new\r\n")});
        EXPECT_EQ(Retrieve(deleteOn), 1);
        const auto files = Box();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files.count(Key() + "_new@kovax.eml"));
        EXPECT_EQ(OnServer(), deleteOn ? 0u : 2u);
        box = InBox(dir);
    }
}

// Two messages with the same date and Message-ID both get stored; the second name gets the "_002"
// suffix.
TEST_F(DovecotTest, SameDateAndMessageIdStoredWithSuffix) {
    const std::vector<std::string> messages = {Message("abc123", "A\r\n"), Message("abc123", "B\r\n")};
    Load(messages);
    EXPECT_EQ(Retrieve(true), 2);
    // Dovecot lists new mail in no promised order; either copy may come first.
    const auto files = Box();
    ASSERT_EQ(files.size(), 2u);
    const std::string first = files.at(Key() + "_abc123.eml");
    const std::string second = files.at(Key() + "_abc123_002.eml");
    EXPECT_NE(first, second);
    EXPECT_TRUE((first == messages[0] && second == messages[1]) ||
                (first == messages[1] && second == messages[0]));
}

TEST_F(DovecotTest, TwentyMegabyteMessageByteForByte) {
    std::string body;
    body.reserve(21 * 1024 * 1024);
    for (int i = 0; body.size() < 20 * 1024 * 1024; ++i) {
        // Lines of changing length, some beginning with dots, some long.
        if (i % 97 == 0) body += ".";
        if (i % 89 == 0) body += "..";
        body += std::string(size_t(i % 300), char('a' + i % 26));
        body += "\r\n";
    }
    const std::string message = Message("big@kovax", body);
    Load({message});
    EXPECT_EQ(POP3_GetMessageSize("127.0.0.1", kUser, kPassword, 1), int32_t(message.size()));
    EXPECT_EQ(Retrieve(true), 1);
    const std::string stored = ReadWholeFile(box + "/" + Key() + "_big@kovax.eml");
    EXPECT_EQ(stored.size(), message.size());
    EXPECT_TRUE(stored == message);
    EXPECT_EQ(OnServer(), 0u);
}

// The ids records stop a second run without deletion from storing anything again. Only the newly
// delivered message is fetched. A later run with deletion on deletes all three but stores none of
// them twice.
TEST_F(DovecotTest, MailLeftOnTheServerIsStoredOnce) {
    Load({Message("one@kovax", "1\r\n"), Message("two@kovax", "2\r\n")});
    EXPECT_EQ(Retrieve(false), 2);
    EXPECT_EQ(Retrieve(false), 0);
    EXPECT_EQ(Box().size(), 2u);
    Deliver(Message("three@kovax", "3\r\n"));
    EXPECT_EQ(Retrieve(false), 1);
    const auto files = Box();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_TRUE(files.count(Key() + "_three@kovax.eml"));
    // What a call cut off before QUIT leaves behind: stored here, still on the
    // server. Deleting now fetches nothing twice.
    EXPECT_EQ(OnServer(), 3u);
    EXPECT_EQ(Retrieve(true), 0);
    EXPECT_EQ(OnServer(), 0u);
    EXPECT_EQ(Box().size(), 3u);
}

// A wrong password gives -3 from both calls. The error text must not contain the password. Nothing
// is stored or deleted.
TEST_F(DovecotTest, CheckForMailAndRefusedLogin) {
    Load({Message("a@kovax", "1\r\n"), Message("b@kovax", "2\r\n")});
    EXPECT_EQ(POP3_CheckForMail("127.0.0.1", kUser, kPassword), 2);
    EXPECT_STREQ(POP3_LastError(), "");
    EXPECT_EQ(POP3_CheckForMail("127.0.0.1", kUser, "wrong"), -3);
    EXPECT_EQ(POP3_RetrieveAllMessages("127.0.0.1", kUser, "wrong-secret", box.c_str(), ".eml", 1), -3);
    const std::string failure = POP3_LastError();
    EXPECT_NE(failure, "");
    EXPECT_EQ(failure.find("wrong-secret"), std::string::npos);
    EXPECT_TRUE(Box().empty());
    EXPECT_EQ(OnServer(), 2u);
}

TEST_F(DovecotTest, EachWayOfConnectingLogsInAndFetches) {
    struct Case {
        const char* server;
        bool secure;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.0.0.1:110", true}, {"pop3s://127.0.0.1", true}, {"pop3s://127.0.0.1:995", true},
        // The same server's listener that offers no STLS: the only way in is clear text.
        {"127.0.0.2", false}, {"127.0.0.2:110", false},
    };
    for (const auto [server, secure] : cases) {
        SCOPED_TRACE(server);
        ScopedTempDir target;
        box = InBox(target);
        const std::string message = Message("tls@kovax", std::string(200000, 'x') + "\r\n");
        Load({message});
        const size_t before = Logins().size();
        EXPECT_EQ(Retrieve(true, server), 1) << POP3_LastError();
        EXPECT_EQ(ReadWholeFile(box + "/" + Key() + "_tls@kovax.eml"), message);
        EXPECT_EQ(OnServer(), 0u);
        const std::string address = secure ? "lip=127.0.0.1," : "lip=127.0.0.2,";
        const auto login = AwaitLogLine(
            kLogin, before, [&](const std::string& line) { return line.find(address) != std::string::npos; },
            std::chrono::seconds(5));
        ASSERT_TRUE(login);
        EXPECT_EQ(login->find(", TLS,") != std::string::npos, secure) << *login;
        EXPECT_EQ(POP3_CheckForMail(server, kUser, kPassword), 0);
        box = InBox(dir);
    }
}

// Each case must fail before login: -1 from retrieval, -3 from the check, and no new login line.
// That shows no user name or password was sent. The mailbox must stay untouched.
TEST_F(DovecotTest, CertificateNotValidForTheServerIsRefused) {
    Load({Message("a@kovax", "1\r\n")});
    struct Case {
        const char* server;
        bool trusted;  // the test certificate is the CA file
        const char* failure;
    };
    const Case cases[] = {
        // The certificate names 127.0.0.1 only.
        {"localhost", true, "not valid for localhost"},
        {"pop3s://localhost", true, "not valid for localhost"},
        // The system's CA store does not know the test certificate.
        {"127.0.0.1", false, "not valid for 127.0.0.1"},
        {"pop3s://127.0.0.1", false, "not valid for 127.0.0.1"},
    };
    // SetUp has set this variable, so getenv is non-null here.
    const std::string caFile = std::getenv("KOVAX_CA_FILE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        // Without the CA file the client falls back to the system store, which does not hold the
        // test certificate. The variable is restored after each case.
        if (!c.trusted) ::unsetenv("KOVAX_CA_FILE");
        const size_t before = Logins().size();
        EXPECT_EQ(Retrieve(true, c.server), -1);
        const std::string failure = POP3_LastError();
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_EQ(POP3_CheckForMail(c.server, kUser, kPassword), -3);
        ::setenv("KOVAX_CA_FILE", caFile.c_str(), 1);
        // Never logged in: no user name nor password went out.
        EXPECT_EQ(Logins().size(), before);
        EXPECT_TRUE(Box().empty());
        EXPECT_EQ(OnServer(), 1u);
    }
}

}  // namespace
