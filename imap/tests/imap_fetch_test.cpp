// The fetch against the fake server: what is stored, recorded and deleted, and
// what happens when the server or the connection fails.
#include "imap/imap_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/box_store.h"
#include "imap/tests/fake_imap_server.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::imap {
namespace {

namespace fs = std::filesystem;
using testing::FakeImapServer;
using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;

// Every test message carries this Date header, so Stored() can derive the expected file name
// through MakeDateKey.
constexpr const char kDate[] = "Sat, 07 Feb 1998 00:25:33 +0900";

std::string Message(const std::string& id, const std::string& body) {
    return "Date: " + std::string(kDate) + "\r\nMessage-ID: <" + id + ">\r\nSubject: test\r\n\r\n" + body;
}

// The file name the fetch gives a message built by Message(): date key, underscore, the id and the
// ".eml" suffix Fetch passes.
std::string Stored(const std::string& id) { return MakeDateKey(kDate) + "_" + id + ".eml"; }

// Each test fills the fixture's fake server, starts it, then calls Fetch one or more times; the
// server keeps its mailbox and received bytes across calls, so later fetches see what earlier ones
// left.
class ImapFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.Path() + "/in");
        box = dir.Path() + "/in";
    }

    // `most` caps how many messages one call stores; by default it is kMaxMessagesPerCall, and the
    // five-second wait bounds how long a stalled exchange can hold a test.
    int32_t Fetch(bool deleteOn, int32_t most = kMaxMessagesPerCall) {
        ImapAccount account;
        account.server = "imap://127.0.0.1:" + std::to_string(server.Port());
        account.user = server.user;
        account.password = server.password;
        account.wait = std::chrono::seconds(5);
        account.mostMessages = most;
        return FetchImapAccount(account, box, ".eml", deleteOn, failures);
    }

    // The box's files, temporary ones included.
    std::map<std::string, std::string> Box() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(box))
            files[e.path().filename().string()] = ReadWholeFile(e.path().string());
        return files;
    }

    ScopedTempDir dir;
    std::string box;
    FakeImapServer server;
    FailureRecord failures;
};

TEST_F(ImapFetchTest, KeepModeFetchesEachMessageOnce) {
    const std::string one = Message("one@kovax", "first\r\n"), two = Message("two@kovax", ".dotted\r\n");
    server.Deliver(one);
    server.Deliver(two);
    server.Start();
    EXPECT_EQ(Fetch(false), 2) << failures.Text();
    EXPECT_EQ(failures.Text(), "");
    const auto files = Box();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(Stored("one@kovax")), one);
    EXPECT_EQ(files.at(Stored("two@kovax")), two);
    // The record of the first fetch makes the second store nothing, though all messages are still
    // on the server.
    EXPECT_EQ(Fetch(false), 0) << failures.Text();
    server.Deliver(Message("three@kovax", "third\r\n"));
    EXPECT_EQ(Fetch(false), 1) << failures.Text();
    EXPECT_EQ(Box().size(), 3u);
    EXPECT_EQ(server.Mailbox().size(), 3u);
    // Nothing was marked seen nor deleted.
    EXPECT_EQ(server.Received().find("STORE"), std::string::npos);
    EXPECT_NE(server.Received().find("BODY.PEEK[]"), std::string::npos);
}

TEST_F(ImapFetchTest, DeleteModeExpungesOnlyStoredMessages) {
    struct Case {
        const char* name;
        bool uidplus;
        bool otherMarked;
        const char* expunge;  // the command that removed ours, or none
    };
    // With UIDPLUS the fetch removes exactly the UIDs it stored, 1:2, so a third message another
    // client marked survives. Without UIDPLUS a plain EXPUNGE is sent only when nothing else is
    // marked; otherwise nothing is expunged and a failure names the marked message.
    const Case cases[] = {
        {"UIDPLUS", true, false, "UID EXPUNGE 1:2"},
        {"UIDPLUS, another message marked", true, true, "UID EXPUNGE 1:2"},
        {"no UIDPLUS, nothing else marked", false, false, " EXPUNGE\r\n"},
        {"no UIDPLUS, another message marked", false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir target;
        fs::create_directories(target.Path() + "/in");
        box = target.Path() + "/in";
        FakeImapServer fake;
        if (!c.uidplus) fake.capabilities = {"IMAP4rev1", "AUTH=PLAIN"};
        fake.Deliver(Message("a@kovax", "a\r\n"));
        fake.Deliver(Message("b@kovax", "b\r\n"));
        if (c.otherMarked) {
            // Marked by another client after this call's fetch began.
            fake.hook = [&fake](const std::string& line) -> std::optional<std::string> {
                if (line.find("UID STORE") != std::string::npos && fake.Mailbox().size() < 3) {
                    fake.Deliver("Subject: other\r\n\r\nx\r\n");
                    fake.MarkDeleted(3);
                }
                return std::nullopt;
            };
        }
        fake.Start();
        ImapAccount account;
        account.server = "imap://127.0.0.1:" + std::to_string(fake.Port());
        account.user = fake.user;
        account.password = fake.password;
        EXPECT_EQ(FetchImapAccount(account, box, ".eml", true, failures), 2) << failures.Text();
        EXPECT_EQ(Box().size(), 2u);
        const auto left = fake.Mailbox();
        if (c.expunge) {
            EXPECT_NE(fake.Received().find(c.expunge), std::string::npos) << fake.Received();
            // One left means only the other client's message survived; none left means both stored
            // messages were expunged.
            EXPECT_EQ(left.size(), c.otherMarked ? 1u : 0u);
        } else {
            // EXPUNGE would take the other client's message too.
            EXPECT_EQ(fake.Received().find(" EXPUNGE"), std::string::npos);
            // All three remain: the two stored messages stay on the server, marked deleted, beside
            // the other client's one.
            EXPECT_EQ(left.size(), 3u);
            EXPECT_NE(failures.Text().find("marked deleted"), std::string::npos) << failures.Text();
        }
    }
}

TEST_F(ImapFetchTest, ConnectionCutInsideALiteralStoresAndDeletesNothingOfThatMessage) {
    const std::string big = Message("big@kovax", std::string(100000, 'x') + "\r\n");
    server.Deliver(Message("one@kovax", "1\r\n"));
    server.Deliver(big);
    server.Deliver(Message("three@kovax", "3\r\n"));
    // UID 2 is the big message; the connection closes after 50000 bytes of its literal, deep
    // inside the 100000-byte body.
    server.cutInside = std::make_pair(2u, size_t(50000));
    server.Start();
    // Only the first message counts; the failure names the UID FETCH that was cut short.
    EXPECT_EQ(Fetch(true), 1);
    EXPECT_NE(failures.Text().find("UID FETCH"), std::string::npos) << failures.Text();
    // Only the first message, and no half file under any name.
    EXPECT_EQ(Box().size(), 1u);
    EXPECT_TRUE(Box().count(Stored("one@kovax")));
    // No STORE at all means the fetch did not mark even the first, stored message deleted once the
    // connection failed.
    EXPECT_EQ(server.Received().find("STORE"), std::string::npos);
    EXPECT_EQ(server.Mailbox().size(), 3u);
    // The next call fetches it whole, and the first one not again.
    EXPECT_EQ(Fetch(true), 2) << failures.Text();
    const auto files = Box();
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at(Stored("big@kovax")), big);
    EXPECT_TRUE(server.Mailbox().empty());
}

TEST_F(ImapFetchTest, ChangedUidValidityFetchesOnlyWhatIsNotStored) {
    server.Deliver(Message("one@kovax", "1\r\n"));
    server.Deliver(Message("two@kovax", "2\r\n"));
    server.Start();
    EXPECT_EQ(Fetch(false), 2);
    // The mailbox was recreated: new UIDs, and one message more.
    server.Deliver(Message("new@kovax", "n\r\n"));
    // Renumbering loses every UID match, so the fetch must recognise the two stored messages by
    // what the record keeps for each, size and Message-ID, and store only the new one.
    server.Renumber(2000);
    EXPECT_EQ(Fetch(false), 1) << failures.Text();
    EXPECT_EQ(Box().size(), 3u);
    EXPECT_TRUE(Box().count(Stored("new@kovax")));
    EXPECT_EQ(Fetch(false), 0) << failures.Text();
    // A message with the same Message-ID but another size is another message.
    server.Deliver(Message("one@kovax", "1 but longer\r\n"));
    server.Renumber(3000);
    // Same Message-ID, different size: counted as new and stored as a fourth file.
    EXPECT_EQ(Fetch(false), 1) << failures.Text();
    EXPECT_EQ(Box().size(), 4u);
}

TEST_F(ImapFetchTest, MessagesOfSeveralStoreBatchesAreAllStoredThenDeleted) {
    // Two full batches and three more, so the last batch is a partial one.
    const size_t count = kStoreBatchMessages * 2 + 3;
    for (size_t i = 0; i < count; ++i) server.Deliver(Message("m" + std::to_string(i) + "@kovax", "x\r\n"));
    server.Start();
    EXPECT_EQ(Fetch(true), int32_t(count)) << failures.Text();
    EXPECT_EQ(Box().size(), count);
    EXPECT_TRUE(server.Mailbox().empty());
    EXPECT_EQ(Fetch(true), 0) << failures.Text();
}

TEST_F(ImapFetchTest, MessagesPerCallAreCapped) {
    for (int i = 0; i < 3; ++i) server.Deliver(Message("m" + std::to_string(i) + "@kovax", "x\r\n"));
    server.Start();
    // A cap of 2 stores two of three messages and notes that the rest waits for the next fetch;
    // the following call stores the remaining one.
    EXPECT_EQ(Fetch(false, 2), 2);
    EXPECT_NE(failures.Text().find("next fetch"), std::string::npos) << failures.Text();
    EXPECT_EQ(Fetch(false, 2), 1);
    EXPECT_EQ(Box().size(), 3u);
}

TEST_F(ImapFetchTest, PasswordStaysUnsentWhereItWouldGoInClearText) {
    struct Case {
        const char* name;
        std::vector<std::string> capabilities;
        const char* failure;
    };
    // In the first case the fake offers STARTTLS but answers it with its startTlsAnswer, a BAD; in
    // the second it offers neither STARTTLS nor clear-text login.
    const Case cases[] = {
        {"STARTTLS offered and refused", {"IMAP4rev1", "STARTTLS", "AUTH=PLAIN"}, "STARTTLS"},
        {"clear-text login disabled, no STARTTLS", {"IMAP4rev1", "LOGINDISABLED"}, "LOGINDISABLED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer fake;
        fake.capabilities = c.capabilities;
        fake.Start();
        ImapAccount account;
        account.server = "imap://127.0.0.1:" + std::to_string(fake.Port());
        account.user = fake.user;
        account.password = fake.password;
        EXPECT_EQ(FetchImapAccount(account, box, ".eml", false, failures), kNoConnection);
        EXPECT_NE(failures.Text().find("the password was not sent"), std::string::npos) << failures.Text();
        EXPECT_NE(failures.Text().find(c.failure), std::string::npos) << failures.Text();
        const std::string received = fake.Received();
        // Neither login command nor the password appears anywhere in the bytes the fake received.
        EXPECT_EQ(received.find("LOGIN"), std::string::npos) << received;
        EXPECT_EQ(received.find("AUTHENTICATE"), std::string::npos) << received;
        EXPECT_EQ(received.find(fake.password), std::string::npos);
    }
}

TEST_F(ImapFetchTest, LoginFormsAndRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> capabilities;
        std::string password;  // the account's
        std::string refusal;
        int32_t result;
        const char* shown;  // in the failure text
    };
    const std::string right = "hunter2-secret";
    // A result of 0 marks success, which the check turns into 1, the one delivered message;
    // refusals expect kLoginRefused.
    const Case cases[] = {
        {"AUTHENTICATE PLAIN, one round trip", {"IMAP4rev1", "AUTH=PLAIN", "SASL-IR"}, right, "", 0, ""},
        {"AUTHENTICATE PLAIN after a continuation", {"IMAP4rev1", "AUTH=PLAIN"}, right, "", 0, ""},
        {"LOGIN with quoted strings", {"IMAP4rev1"}, right, "", 0, ""},
        {"refused, the server's code shown", {"IMAP4rev1"}, "wrong", "NO [AUTHENTICATIONFAILED] Authentication failed.",
         kLoginRefused, "[AUTHENTICATIONFAILED] Authentication failed."},
        {"refused with the password echoed", {"IMAP4rev1"}, "wrong-pass", "NO LOGIN x wrong-pass failed", kLoginRefused,
         "not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeImapServer fake;
        fake.capabilities = c.capabilities;
        // An empty refusal keeps the fake's default refusal text.
        if (!c.refusal.empty()) fake.loginRefusal = c.refusal;
        fake.Deliver(Message("a@kovax", "a\r\n"));
        fake.Start();
        ScopedTempDir target;
        fs::create_directories(target.Path() + "/in");
        ImapAccount account;
        account.server = "imap://127.0.0.1:" + std::to_string(fake.Port());
        account.user = fake.user;
        account.password = c.password;
        const int32_t result = FetchImapAccount(account, target.Path() + "/in", ".eml", false, failures);
        EXPECT_EQ(result, c.result == 0 ? 1 : c.result) << failures.Text();
        EXPECT_NE(failures.Text().find(c.shown), std::string::npos) << failures.Text();
        // The account's password never appears in the failure text, in the successful cases as
        // well.
        EXPECT_EQ(failures.Text().find(c.password), std::string::npos) << failures.Text();
    }
}

TEST_F(ImapFetchTest, ServerTextsThatAreNoImapServerAreRefused) {
    // Each text lacks something an IMAP server needs: a host, a port from 1 to 65535, the imap or
    // imaps scheme, or a host without spaces; each yields kNoConnection and some failure text.
    for (const char* text : {"imap://", "imaps://host:0", "imap://host:70000", "pop.example.jp", "imap://a b"}) {
        SCOPED_TRACE(text);
        ImapAccount account;
        account.server = text;
        account.user = "u";
        account.password = "p";
        EXPECT_EQ(FetchImapAccount(account, box, ".eml", false, failures), kNoConnection);
        EXPECT_NE(failures.Text(), "");
    }
}

}  // namespace
}  // namespace kovax::imap
