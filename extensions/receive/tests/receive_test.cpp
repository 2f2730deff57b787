// The receive command through the bridge, against a throwaway installation. POP3
// is replaced by a retriever that stores prepared messages, so these tests see
// exactly which accounts were fetched and what the in box became.
#include "extensions/receive/receive_request.h"

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/testing/installation.h"
#include "mailindex/mail_index.h"

namespace kovax::receive {
namespace {

using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::SortedNames;
using kovax::testing::TestInstallation;

// The header of every HTML answer the handler gives: over quota, refused and in box alike.
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";
// The content of failed.htm, so a test can tell exactly when the failure page was the answer.
constexpr char kFailed[] = "<p>failed</p>";

// A multipart message with one text part. `extraParts` is inserted before the closing boundary, so
// an attachment can be added.
std::string Message(const std::string& id, const std::string& extraParts = "") {
    return "Date: Sat, 07 Feb 1998 00:25:33 +0900\r\nFrom: Hanako <hanako@example.jp>\r\n"
           "Subject: hello " + id + "\r\nMessage-ID: <" + id + "@kovax>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nbody of " + id + "\r\n" + extraParts + "--b--\r\n";
}

// An attachment part. The summary test checks that the in box file a.dat holds its decoded bytes.
const std::string kAttachmentPart =
    "--b\r\nContent-Type: application/octet-stream; name=\"a.dat\"\r\n"
    "Content-Disposition: attachment; filename=\"a.dat\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n";

// One call the fake retriever saw: the account fields as handed over and the box path, so tests
// can check order, flags and credentials.
struct RetrieveCall {
    std::string server, user, password, inbox;
    bool deleteAfterRetrieval;
};

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        userDir = install.MakeUser("Taro", {"in"});
        inbox = JoinPath(userDir, "in");
        TestInstallation::Write(JoinPath(install.DataDir(), "failed.htm"), kFailed);
        WriteTemplates("<h1>TTTTT %s</h1>", "m?BOX=TTTTT&FILE=%s", "a?FILE=%s&BOX=TTTTT");
        // The lock wait is shortened from the two-minute default, so a lock that is never released
        // fails the test quickly.
        options.lockWait = std::chrono::seconds(10);
        // The fake retriever records the call, writes `mail[server]`'s prepared files into the
        // given box and returns `failures[server]`. The map's operator[] gives an empty text for a
        // server with no entry, which means success.
        options.retrieve = [this](const Pop3Account& account, const std::string& box) {
            calls.push_back({account.server, account.user, account.password, box, account.deleteAfterRetrieval});
            for (const auto& [name, text] : mail[account.server]) TestInstallation::Write(JoinPath(box, name), text);
            return failures[account.server];
        };
    }

    void WriteTemplates(const std::string& t1, const std::string& t2, const std::string& t3) const {
        TestInstallation::Write(JoinPath(userDir, "temp1.htm"), t1);
        TestInstallation::Write(JoinPath(userDir, "temp2.htm"), t2);
        TestInstallation::Write(JoinPath(userDir, "temp3.htm"), t3);
    }

    // Records `numbers` filled as "serverN" / "userN" / "passN", delete flag on
    // for even numbers.
    void WriteAccounts(uint32_t quotaMegabytes, const std::vector<int>& numbers) const {
        AccountFile account;
        account.SetQuotaMegabytes(quotaMegabytes);
        for (const int n : numbers) {
            const std::string i = std::to_string(n);
            account.SetRecord(n, {n % 2 == 0, "server" + i, "user" + i, "pass" + i});
        }
        ASSERT_TRUE(WriteAccountFile(userDir, account));
    }

    // As the web host calls it: with the logged-in user.
    uint32_t Receive(FakeRequest& request) {
        request.remoteUser = "taro";
        return install.Run(request, [this](bridge::HandlerContext& r, int32_t& headerLength) {
            return HandleReceive(r, headerLength, options);
        });
    }
    // Posts the query as the body. After every receive the installation's temp directory must be
    // empty, so each test also checks that no temporary file is left behind.
    FakeRequest Receive(const std::string& query = "TYPE=RECIEVEMAIL&USER=taro") {
        FakeRequest request = FakeRequest::Post(query);
        request.method = "POST";
        Receive(request);
        EXPECT_TRUE(SortedNames(install.TempDir()).empty());
        return request;
    }

    TestInstallation install;
    std::string userDir, inbox;
    ReceiveOptions options;
    std::vector<RetrieveCall> calls;
    std::map<std::string, std::map<std::string, std::string>> mail;  // server -> file -> message
    std::map<std::string, std::string> failures;                      // server -> failure text
};

// Over quota means a total above quota × 1,000,000. Quota 1 still fetches at 1,000,000 but shows
// the page at 1,000,001. Quota 0 fetches when there is no counter file or the total is 0.
TEST_F(ReceiveTest, QuotaDecidesBetweenTheOverQuotaPageAndAFetch) {
    TestInstallation::Write(JoinPath(install.DataDir(), "boxfailed.htm"), "@ZZZZ of @RRRR bytes");
    const struct {
        uint32_t quota;
        std::optional<uint32_t> total;
        const char* overQuotaPage;  // null: within quota
    } cases[] = {
        {0, std::nullopt, nullptr},
        {0, 0, nullptr},
        {0, 1, "          1of           0bytes"},
        {1, 1000000, nullptr},
        {1, 1000001, "  1,000,001of   1,000,000bytes"},
        {3, 12345, nullptr},
        // 5,000 MB is more than a 32-bit total can reach: no limit, not a wrapped one.
        {5000, 4294967295u, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "quota " << c.quota << " total " << c.total.value_or(0));
        // Removes the counter, so the nullopt case really starts without one.
        std::filesystem::remove(JoinPath(userDir, "counter.dat"));
        if (c.total) {
            ASSERT_TRUE(WriteCounter(userDir, *c.total));
        }
        WriteAccounts(c.quota, {1});
        calls.clear();
        const FakeRequest response = Receive();
        EXPECT_EQ(response.headers, kHtmlHeader);
        if (c.overQuotaPage) {
            EXPECT_EQ(response.written, c.overQuotaPage);
            EXPECT_TRUE(calls.empty());
            // Answering over quota leaves the stored total as it was.
            EXPECT_EQ(ReadCounter(userDir), c.total);
        } else {
            EXPECT_EQ(calls.size(), 1u);
        }
    }
}

// Without boxfailed.htm in the data directory, the handler writes its built-in page and still
// fetches nothing.
TEST_F(ReceiveTest, OverQuotaWithoutItsTemplateGetsTheBuiltInPage) {
    WriteAccounts(0, {1});
    ASSERT_TRUE(WriteCounter(userDir, 10));
    EXPECT_EQ(Receive().written, "<HTML><BODY bgcolor=\"#ffffff\"><H1>Box Size Over</H1></BODY></HTML>");
    EXPECT_TRUE(calls.empty());
}

// Fetching starts at record 1 and stops at the first record not in use. {2, 3} fetches nothing,
// and {1, 2, 4} stops before 4. All twenty records can be in use.
TEST_F(ReceiveTest, AccountsAreFetchedInOrderUpToTheFirstRecordNotInUse) {
    const struct {
        std::vector<int> filled;
        std::vector<std::string> fetched;
    } cases[] = {
        {{}, {}},
        {{1}, {"server1"}},
        {{1, 2, 4}, {"server1", "server2"}},
        {{2, 3}, {}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         {"server1", "server2", "server3", "server4", "server5", "server6", "server7", "server8", "server9",
          "server10", "server11", "server12", "server13", "server14", "server15", "server16", "server17",
          "server18", "server19", "server20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filled.size());
        // Removes the account file, so no record of the previous case survives into the rewrite.
        std::filesystem::remove(JoinPath(userDir, "password.dat"));
        WriteAccounts(100, c.filled);
        calls.clear();
        EXPECT_EQ(Receive().headers, kHtmlHeader);
        std::vector<std::string> fetched;
        for (const RetrieveCall& call : calls) fetched.push_back(call.server);
        EXPECT_EQ(fetched, c.fetched);
    }
    // After the loop, `calls` holds the twenty-record case. Record 2 is even, so its delete flag
    // is on, and record 1's is off.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].user, "user2");
    EXPECT_EQ(calls[1].password, "pass2");
    EXPECT_EQ(calls[1].inbox, inbox);
    EXPECT_TRUE(calls[1].deleteAfterRetrieval);
    EXPECT_FALSE(calls[0].deleteAfterRetrieval);
}

// Record 1 has an empty password, which ends the list before the complete record 2.
TEST_F(ReceiveTest, AnAccountWithoutPasswordEndsTheList) {
    AccountFile account;
    account.SetQuotaMegabytes(1);
    account.SetRecord(1, {false, "server1", "user1", ""});
    account.SetRecord(2, {false, "server2", "user2", "pass2"});
    ASSERT_TRUE(WriteAccountFile(userDir, account));
    Receive();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReceiveTest, FetchedMailBecomesInboxPagesAndTheSummaryIsTheAnswer) {
    // The page template's every marker is the box word, the link formats' first only;
    // a marker that ends the text counts.
    WriteTemplates("<h1>TTTTT|TTTTT|TTTTT %s</h1>", "m?BOX=TTTTT&X=TTTTT&FILE=%s", "a?FILE=%s&BOX=TTTTT");
    WriteAccounts(10, {1, 2});
    mail["server1"]["one.eml"] = Message("one", kAttachmentPart);
    mail["server2"]["two.eml"] = Message("two");
    const FakeRequest response = Receive();
    EXPECT_EQ(response.headers, kHtmlHeader);
    const std::string summary = ReadWholeFile(JoinPath(inbox, "summary.htm"));
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(response.written, summary);
    // Only the first TTTTT of a link format is replaced, so X=TTTTT stays as written.
    EXPECT_NE(summary.find("m?BOX=IN&X=TTTTT&FILE=one.htm"), std::string::npos);
    EXPECT_NE(summary.find("m?BOX=IN&X=TTTTT&FILE=two.htm"), std::string::npos);

    const std::string page = ReadWholeFile(JoinPath(inbox, "one.htm"));
    // In the page template every marker becomes IN, including the one right before the space.
    EXPECT_NE(page.find("<h1>IN|IN|IN one.eml</h1>"), std::string::npos);
    EXPECT_NE(page.find("a?FILE=a.dat&BOX=IN"), std::string::npos);
    // The attachment is stored decoded, as a file of its own in the in box.
    EXPECT_EQ(ReadWholeFile(JoinPath(inbox, "a.dat")), std::string("\x00\x01\x02", 3));
    EXPECT_FALSE(ReadWholeFile(JoinPath(inbox, "two.htm")).empty());

    const std::optional<uint32_t> boxSize = ReadCounter(inbox);
    ASSERT_TRUE(boxSize.has_value());
    EXPECT_GT(*boxSize, 0u);
    // The user total is the in box counter plus four.
    EXPECT_EQ(ReadCounter(userDir), *boxSize + 4);

    // The receive told the message index; its files are no part of the user total.
    EXPECT_TRUE(std::filesystem::exists(JoinPath(userDir, mailindex::kIndexFileName)));
    const auto index = mailindex::MailIndex::Open(userDir);
    ASSERT_TRUE(index);
    const std::optional<mailindex::MessageRow> one = index->Find("in", "one.eml");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->subject, "hello one");
    EXPECT_EQ(one->attachments, 1);
    EXPECT_EQ(RecomputeUserTotal(userDir), *boxSize + 4);
}

// A missing temp3.htm makes the handler return KOVAX_STATUS_ERROR with the DllFuncError page. The
// fetched one.eml still stays in the box.
TEST_F(ReceiveTest, AMissingTemplateFailsButFetchedMailStaysForTheNextRequest) {
    WriteAccounts(10, {1});
    mail["server1"]["one.eml"] = Message("one");
    std::filesystem::remove(JoinPath(userDir, "temp3.htm"));
    FakeRequest failed = FakeRequest::Post("TYPE=RECIEVEMAIL&USER=taro");
    failed.method = "POST";
    EXPECT_EQ(Receive(failed), KOVAX_STATUS_ERROR);
    EXPECT_EQ(failed.written, bridge::ErrorPage("DllFuncError"));
    EXPECT_EQ(SortedNames(inbox), std::vector<std::string>{"one.eml"});

    // The server has nothing more; the next request builds the page of what is there.
    mail.clear();
    // These templates have no TTTTT, so the links carry no box word at all.
    WriteTemplates("%s", "m?FILE=%s", "a?FILE=%s");
    const FakeRequest response = Receive();
    EXPECT_NE(response.written.find("m?FILE=one.htm"), std::string::npos);
    EXPECT_FALSE(ReadWholeFile(JoinPath(inbox, "one.htm")).empty());
}

// The command must be RECIEVEMAIL exactly, with USER given. The correct spelling, lowercase and an
// encoded trailing space are all refused with the failure page and fetch nothing.
TEST_F(ReceiveTest, RefusedRequestsGetTheFailurePage) {
    WriteAccounts(10, {1});
    for (const char* query : {"USER=taro", "TYPE=RECIEVEMAIL", "TYPE=RECEIVEMAIL&USER=taro",
                              "TYPE=recievemail&USER=taro", "TYPE=RECIEVEMAIL%20&USER=taro"}) {
        SCOPED_TRACE(query);
        const FakeRequest request = Receive(query);
        EXPECT_EQ(request.headers, kHtmlHeader);
        EXPECT_EQ(request.written, kFailed);
    }
    EXPECT_TRUE(calls.empty());

    // Without failed.htm, a refusal is the HTML header with an empty body.
    std::filesystem::remove(JoinPath(install.DataDir(), "failed.htm"));
    const FakeRequest empty = Receive("TYPE=OTHER&USER=taro");
    EXPECT_EQ(empty.headers, kHtmlHeader);
    EXPECT_EQ(empty.written, "");
}

// A fetch stores and may delete mail: a GET (a link, an image) must not start one.
TEST_F(ReceiveTest, AnyMethodButPostIsAnsweredMethodNotAllowedAndFetchesNothing) {
    // The account is in use and has mail waiting, so any fetch would leave a file in the box.
    WriteAccounts(10, {1});
    mail["server1"]["one.eml"] = Message("one");
    for (const char* method : {"GET", "get", "Post", "HEAD", "PUT"}) {
        SCOPED_TRACE(method);
        // Parameters in the query string, which the bridge reads for any method.
        FakeRequest request = FakeRequest::Get("TYPE=RECIEVEMAIL&USER=taro");
        request.method = method;
        Receive(request);
        // The bridge brings no parameters for other methods and refuses those itself.
        if (std::string(method) == "GET" || std::string(method) == "get") EXPECT_EQ(request.statusCode, 405u);
        EXPECT_EQ(request.written.find(kFailed), std::string::npos);
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(SortedNames(inbox).empty());
}

// WriteText drops a text of 64,000 bytes or more whole.
TEST_F(ReceiveTest, AnOverQuotaPageOfAnySizeComesOutWhole) {
    WriteAccounts(0, {1});
    ASSERT_TRUE(WriteCounter(userDir, 5));
    for (const size_t size : {size_t(63999), size_t(64000), size_t(200001)}) {
        SCOPED_TRACE(size);
        const std::string filler(size, 'x');
        TestInstallation::Write(JoinPath(install.DataDir(), "boxfailed.htm"), "@ZZZZ " + filler + "<end>");
        const FakeRequest response = Receive();
        // @ZZZZ consumes the space after it, so the filler follows the padded total directly.
        EXPECT_EQ(response.written, "          5" + filler + "<end>");
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReceiveTest, AnAccountThatFailedIsNamedWithItsReasonAboveTheInbox) {
    WriteAccounts(10, {1, 2});
    mail["server2"]["two.eml"] = Message("two");
    // The failure text contains <&> to check that the notice escapes HTML.
    failures["server1"] = "server1 port 110 (127.0.0.1) is a loopback, private or reserved address, which the "
                          "administrator's policy does not allow <&>";
    const FakeRequest response = Receive();
    EXPECT_EQ(calls.size(), 2u);
    const size_t notice = response.written.find("server1: server1 port 110 (127.0.0.1) is a loopback");
    ASSERT_NE(notice, std::string::npos) << response.written;
    // The failure text appears escaped in the answer, never raw.
    EXPECT_NE(response.written.find("&lt;&amp;&gt;"), std::string::npos);
    // An account that was fetched without failure is not named in the notice.
    EXPECT_EQ(response.written.find("server2:"), std::string::npos);
    // Then the in box as ever.
    const std::string summary = ReadWholeFile(JoinPath(inbox, "summary.htm"));
    ASSERT_FALSE(summary.empty());
    EXPECT_TRUE(response.written.ends_with(summary));
    // The notice comes before the summary, which ends the answer.
    EXPECT_LT(notice, response.written.size() - summary.size());
}

TEST_F(ReceiveTest, AccountsNotBegunByTheReceiveDeadlineAreNamedAsNotFetched) {
    WriteAccounts(10, {1, 2, 3});
    mail["server1"]["one.eml"] = Message("one");
    options.deadline = std::chrono::milliseconds(100);
    // Wraps the fake retriever, captured by value, so that server1 takes longer than the deadline.
    // server2 and server3 are then never begun.
    options.retrieve = [fetch = options.retrieve](const Pop3Account& account, const std::string& box) {
        if (account.server == "server1") std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return fetch(account, box);
    };
    const FakeRequest response = Receive();
    // Only server1 was started. The deadline stops new fetches and does not cut one that is
    // already running.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].server, "server1");
    for (const char* server : {"server2", "server3"})
        EXPECT_NE(response.written.find(std::string(server) + ": not fetched: the receive took longer than 100 ms"),
                  std::string::npos)
            << response.written;
    EXPECT_EQ(response.written.find("server1:"), std::string::npos);
    // What the first account brought is in the box and its pages.
    EXPECT_TRUE(std::filesystem::exists(JoinPath(inbox, "one.eml")));
    EXPECT_TRUE(response.written.ends_with(ReadWholeFile(JoinPath(inbox, "summary.htm"))));
}

// An unknown user gets the failure page, and no user directory is created for it.
TEST_F(ReceiveTest, AnUnknownUserGetsTheFailurePage) {
    const FakeRequest response = Receive("TYPE=RECIEVEMAIL&USER=nobody");
    EXPECT_EQ(response.written, kFailed);
    EXPECT_FALSE(std::filesystem::exists(UserDirectory(install.DataDir(), "nobody")));
}

// Another request of the user holds the lock past the wait: this one fetches
// nothing and shows the in box as it stands.
TEST_F(ReceiveTest, ARequestThatWaitsTooLongShowsTheInboxAsItStands) {
    WriteAccounts(10, {1});
    TestInstallation::Write(JoinPath(inbox, "summary.htm"), "<p>as it stands</p>");
    options.lockWait = std::chrono::milliseconds(50);
    // The test holds the user's lock itself, so the request's 50 ms wait runs out.
    UserLock other(userDir);
    ASSERT_TRUE(other.Held());
    const FakeRequest response = Receive();
    // The answer is the existing summary.htm, returned unchanged without rebuilding.
    EXPECT_EQ(response.written, "<p>as it stands</p>");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kovax::receive
