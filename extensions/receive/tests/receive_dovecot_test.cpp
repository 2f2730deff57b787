// The receive command against a real Dovecot on 127.0.0.1:110 and its IMAP on
// :10143 and :10993 (started by the POP3 tests' CTest fixture), with the real
// POP3, IMAP and mail manager libraries: one user with two accounts, the
// server's two test users.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/account_file.h"
#include "common/counter_file.h"
#include "common/user_tree.h"
#include "extensions/receive/receive_request.h"
#include "extensions/testing/installation.h"
#include "platform/directory.h"

namespace kovax::receive {
namespace {

namespace fs = std::filesystem;
using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::TestInstallation;

constexpr uid_t kMailUid = 5000;

// The id goes into both Subject and Message-ID, so a stored file can be traced to the id it came
// from. The IMAP test below looks for the Message-ID in a stored file name.
std::string Message(const std::string& id) {
    return "Date: Sat, 07 Feb 1998 00:25:33 +0900\r\nFrom: Hanako <hanako@example.jp>\r\nSubject: " + id +
           "\r\nMessage-ID: <" + id + "@kovax>\r\n\r\nbody of " + id + "\r\n";
}

// Counts occurrences of `what`, overlapping ones included, because each search restarts one
// character past the last hit. The tests use it to count in box links in an answer.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ReceiveDovecotTest : public ::testing::Test {
protected:
    // SetUp needs the fixture's state directory. It gives taro an in box, templates whose TTTTT
    // becomes the box word, and two local accounts with the delete flag on.
    void SetUp() override {
        const char* state = std::getenv("KOVAX_DOVECOT_STATE");
        ASSERT_NE(state, nullptr) << "run through ctest: the Dovecot fixture sets KOVAX_DOVECOT_STATE";
        mailRoot = fs::path(state) / "mail";
        // The server offers STLS with a throwaway certificate.
        ::setenv("KOVAX_CA_FILE", (fs::path(state) / "etc" / "cert.pem").c_str(), 1);
        userDir = install.MakeUser("taro", {"in"});
        inbox = JoinPath(userDir, "in");
        TestInstallation::Write(JoinPath(userDir, "temp1.htm"), "<h1>TTTTT %s</h1>");
        TestInstallation::Write(JoinPath(userDir, "temp2.htm"), "/x/user?TYPE=MESSAGE&BOX=TTTTT&FILE=%s");
        TestInstallation::Write(JoinPath(userDir, "temp3.htm"), "/x/user?TYPE=SHOWATTACH&BOX=TTTTT&FILE=%s");
        AccountFile account;
        account.SetQuotaMegabytes(100);
        account.SetRecord(1, {true, "127.0.0.1", "testuser", "secret"});
        account.SetRecord(2, {true, "127.0.0.1", "testuser2", "secret2"});
        ASSERT_TRUE(WriteAccountFile(userDir, account));
    }

    // Emptying both server mailboxes keeps one test's leftovers out of the next. The IMAP test,
    // for example, leaves its message on the server.
    void TearDown() override {
        Load("testuser", {});
        Load("testuser2", {});
    }

    // Replaces the server mailbox of `user` with `ids`, written behind Dovecot's back.
    void Load(const std::string& user, const std::vector<std::string>& ids) {
        // Removes every message and the dovecot-prefixed files beside them, so nothing of the old
        // mailbox's state survives the new files.
        const fs::path maildir = mailRoot / user / "Maildir";
        for (const char* sub : {"cur", "new", "tmp"})
            for (const auto& e : fs::directory_iterator(maildir / sub)) fs::remove(e.path());
        for (const auto& e : fs::directory_iterator(maildir))
            if (e.is_regular_file() && e.path().filename().string().starts_with("dovecot")) fs::remove(e.path());
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string text = Message(ids[i]);
            const std::string size = std::to_string(text.size());
            // A Maildir file name that is unique for each index i. S= and W= both carry the byte
            // length, since the text already uses CRLF line ends.
            const fs::path file = maildir / "new" /
                                  (std::to_string(1000000 + i) + ".M" + std::to_string(i) + "P1.kovax,S=" + size +
                                   ",W=" + size);
            std::ofstream(file, std::ios::binary).write(text.data(), std::streamsize(text.size()));
            // Every written file is handed to kMailUid, and the assertion stops the load if the
            // chown fails. The test therefore needs the right to change owners.
            ASSERT_EQ(::chown(file.c_str(), kMailUid, kMailUid), 0);
        }
    }

    // Posts the command as the logged-in taro with default ReceiveOptions, so the real retrievers,
    // lock wait and deadline apply.
    FakeRequest Receive() {
        FakeRequest request = FakeRequest::Post("TYPE=RECIEVEMAIL&USER=taro");
        request.method = "POST";
        request.remoteUser = "taro";
        install.Run(request, [](bridge::HandlerContext& r, int32_t& headerLength) {
            return HandleReceive(r, headerLength, ReceiveOptions{});
        });
        return request;
    }

    // Returns the names of the stored .eml files, sorted so tests can index them and compare runs.
    std::vector<std::string> Stored() const {
        std::vector<DirEntry> entries;
        ListDirectory(inbox, "*.eml", entries);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    }

    TestInstallation install;
    fs::path mailRoot;
    std::string userDir, inbox;
};

TEST_F(ReceiveDovecotTest, BothAccountsAreFetchedAndTheSummaryListsTheirMessages) {
    Load("testuser", {"one", "two"});
    Load("testuser2", {"three"});
    const FakeRequest response = Receive();
    EXPECT_EQ(response.headers, "Content-Type: text/html\r\n\r\n");
    const std::string summary = ReadWholeFile(JoinPath(inbox, "summary.htm"));
    EXPECT_EQ(response.written, summary);

    const std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 3u);
    for (const std::string& name : stored) {
        // Each stored NAME.eml must have a page NAME.htm, linked from the summary, whose heading
        // shows the box word IN followed by the message file name.
        const std::string page = name.substr(0, name.size() - 4) + ".htm";
        EXPECT_NE(summary.find("BOX=IN&FILE=" + page), std::string::npos) << page;
        EXPECT_NE(ReadWholeFile(JoinPath(inbox, page)).find("<h1>IN " + name + "</h1>"), std::string::npos);
    }
    const std::optional<uint32_t> boxSize = ReadCounter(inbox);
    ASSERT_TRUE(boxSize.has_value());
    // The user total is the in box counter plus four, the same relation the fake-retriever test
    // checks.
    EXPECT_EQ(ReadCounter(userDir), *boxSize + 4);
    // Deletion is on for both accounts.
    EXPECT_TRUE(fs::is_empty(mailRoot / "testuser" / "Maildir" / "cur"));
    EXPECT_TRUE(fs::is_empty(mailRoot / "testuser2" / "Maildir" / "cur"));
}

// Record 1 logs in over IMAPS with a wrong password. Records 2 and 3 are still fetched, so a
// failed login does not end the list the way an empty password does.
TEST_F(ReceiveDovecotTest, PopAndImapAccountsAreFetchedAndAFailedOneIsNamed) {
    AccountFile account;
    account.SetQuotaMegabytes(100);
    // The first fails; the others are fetched all the same.
    account.SetRecord(1, {false, "imaps://127.0.0.1:10993", "testuser2", "not-the-secret"});
    account.SetRecord(2, {true, "127.0.0.1", "testuser", "secret"});
    account.SetRecord(3, {false, "imap://127.0.0.1:10143", "testuser2", "secret2"});
    ASSERT_TRUE(WriteAccountFile(userDir, account));
    Load("testuser", {"pop-one", "pop-two"});
    Load("testuser2", {"imap-one"});
    const FakeRequest response = Receive();
    const std::vector<std::string> stored = Stored();
    ASSERT_EQ(stored.size(), 3u);
    // The IMAP-fetched file sorts first and is named after its Message-ID.
    EXPECT_NE(stored[0].find("imap-one@kovax"), std::string::npos);
    EXPECT_NE(response.written.find("imaps://127.0.0.1:10993: the server refused the login: NO [AUTHENTICATIONFAILED]"),
              std::string::npos)
        << response.written;
    // The failure notice quotes the server's refusal but never the password given.
    EXPECT_EQ(response.written.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(Count(response.written, "BOX=IN&FILE="), 3u);
    // POP3 deletes, the IMAP account keeps its mail and is not fetched twice.
    EXPECT_TRUE(fs::is_empty(mailRoot / "testuser" / "Maildir" / "cur"));
    EXPECT_FALSE(fs::is_empty(mailRoot / "testuser2" / "Maildir" / "cur"));
    // A second receive must store nothing new, although the IMAP message is still on the server.
    Receive();
    EXPECT_EQ(Stored().size(), 3u);
}

// The second request waits for the first and then finds the servers empty:
// every message is stored once, and both answers list all of them.
TEST_F(ReceiveDovecotTest, TwoRequestsAtOnceStoreEveryMessageExactlyOnce) {
    // Fifteen messages for each account, so both fetches run long enough for the two requests to
    // overlap.
    std::vector<std::string> first, second;
    for (int i = 0; i < 15; ++i) {
        first.push_back("a" + std::to_string(i));
        second.push_back("b" + std::to_string(i));
    }
    Load("testuser", first);
    Load("testuser2", second);
    std::vector<FakeRequest> responses(2);
    std::vector<std::thread> threads;
    // Each thread writes its own element by reference. The vector is sized before the threads
    // start, so those references stay valid.
    for (auto& response : responses) threads.emplace_back([&] { response = Receive(); });
    for (auto& thread : threads) thread.join();

    const std::vector<std::string> stored = Stored();
    EXPECT_EQ(stored.size(), 30u);
    // A name carrying _002 would be a second copy of a message. None may appear.
    for (const std::string& name : stored) EXPECT_EQ(name.find("_002"), std::string::npos) << name;
    // Both answers list all thirty messages, so the request that waited shows the box after the
    // other request's fetch.
    for (const FakeRequest& response : responses) EXPECT_EQ(Count(response.written, "BOX=IN&FILE="), 30u);
}

}  // namespace
}  // namespace kovax::receive
