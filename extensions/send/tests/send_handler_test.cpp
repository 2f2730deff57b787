// The send extension through the bridge's fake request: the handler runs the
// real sending program against a scriptable SMTP server on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "extensions/send/tests/send_requests_fixture.h"

namespace kovax::send {
namespace {

// The fixture's namespace brings the fake request, the fake server and the temp-dir helpers.
using namespace testing;

TEST_F(SendRequests, DeliveredMailShowsTheOutBox) {
    const Upload upload{kUtf8Nihongo + ".txt", "attached bytes"};
    const std::string page = Send(Typed(), &upload);
    EXPECT_NE(page.find("BOX=OUT&FILE="), std::string::npos) << page;
    EXPECT_EQ(server_.Commands()[1], "MAIL FROM:<taro@kovax.test>");
    EXPECT_EQ(server_.Commands()[2], "RCPT TO:<jiro@kovax.test>");
    // Typed Japanese reaches the mail as ISO-2022-JP ("日本語" is ESC $ B F|K\8l).
    EXPECT_NE(server_.Data().find("Subject: =?iso-2022-jp?B?GyRCRnxLXDhsGyhKIDxiPg==?="), std::string::npos)
        << server_.Data();
    EXPECT_NE(server_.Data().find("\x1B$BF|K\\8l\x1B(J\r\nline"), std::string::npos);
    EXPECT_NE(server_.Data().find("YXR0YWNoZWQgYnl0ZXM="), std::string::npos);
    EXPECT_EQ(SortedNames(userDir_ + "/out").size(), 5u);  // message, page, summary, counter, attachment
    EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
}

TEST_F(SendRequests, RefusedAtOnceWithTheTypedMailKept) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string to;
        std::string reason;
    };
    const Case cases[] = {
        {"no destination", [] {}, "", "You must supply at least one destination address."},
        {"no address of the user", [&] { account_.SetEmail(""); WriteAccount(); }, "a@kovax.test",
         "Your e-mail address is not set in the settings."},
        {"over quota", [&] { ASSERT_TRUE(WriteCounter(userDir_, 10000001)); }, "a@kovax.test",
         "Your mail takes more than your quota"},
        {"attachment over the limit", [&] { Configure("MAXATTACH=1\n"); }, "a@kovax.test",
         "The attachments together are larger than 1 MB."},
        {"program missing", [&] { Configure("", root_.File("no-such-program")); }, "a@kovax.test",
         "cannot be started"},
    };
    const Upload big{"big.bin", std::string(1000001, 'x')};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::string page = Send(Typed(c.to), &big);
        EXPECT_NE(page.find(c.reason), std::string::npos) << page;
        EXPECT_NE(page.find("name=\"SUBJECT\" size=\"60\" value=\"" + kSjisNihongo + " &lt;b&gt;\""),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find(">" + kSjisNihongo + "\r\nline</textarea>"), std::string::npos) << page;
        EXPECT_NE(page.find("Attachment (choose big.bin again)"), std::string::npos) << page;
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_TRUE(Leftovers().empty());
        account_.SetEmail("taro@kovax.test");
        WriteAccount();
        std::filesystem::remove(userDir_ + "/counter.dat");
        Configure("");
    }
}

TEST_F(SendRequests, NotDeliveredShowsTheReason) {
    server_.hook = [](const std::string& line) -> std::optional<FakeReply> {
        if (line.rfind("RCPT TO:", 0) == 0) return FakeReply{{"550 unknown user\r\n"}};
        return std::nullopt;
    };
    const std::string page = Send(Typed());
    EXPECT_NE(page.find("Can't Send Message: The mail was not delivered (RCPT TO): the server refused it"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("value=\"Jiro &lt;jiro@kovax.test&gt;\""), std::string::npos);
    EXPECT_TRUE(SortedNames(userDir_ + "/out").empty());
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SendRequests, ProgramThatTakesTooLongIsStopped) {
    server_.greeting = FakeReply{};  // silence: the program would wait its full SMTP timeout
    Configure("TIMEOUT=1\n");
    const auto start = std::chrono::steady_clock::now();
    const std::string page = Send(Typed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_NE(page.find("could not be sent in time"), std::string::npos) << page;
    EXPECT_TRUE(Leftovers().empty());
}

// Another holder keeps the user's lock through the whole run: the mail is
// delivered and the user is told so; its copy waits and the next send files it.
TEST_F(SendRequests, BusyOutBoxStillTellsTheMailWasDelivered) {
    Configure("TIMEOUT=8\n");
    ::setenv("KOVAX_LOCK_WAIT", "1", 1);
    const int other = ::open((userDir_ + "/user.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto fields = Typed();
    fields[4].second = "first";
    const std::string page = Send(fields);
    ::unsetenv("KOVAX_LOCK_WAIT");
    EXPECT_NE(page.find("The mail was delivered."), std::string::npos) << page;
    EXPECT_EQ(server_.Commands().back(), "QUIT");
    EXPECT_TRUE(SortedNames(userDir_ + "/out").empty());
    EXPECT_EQ(SortedNames(userDir_ + "/.sent-pending").size(), 1u);
    EXPECT_TRUE(Leftovers().empty());

    ::close(other);
    fields[4].second = "second";
    const std::string next = Send(fields);
    EXPECT_NE(next.find("BOX=OUT&FILE="), std::string::npos) << next;
    size_t copies = 0;
    for (const std::string& name : SortedNames(userDir_ + "/out")) copies += name.ends_with(".eml");
    EXPECT_EQ(copies, 2u);
    EXPECT_TRUE(SortedNames(userDir_ + "/.sent-pending").empty());
}

// Taro's identities: his own address signed "Taro", and the sales desk with a
// Japanese signature, which the administrator lets him use.
class IdentitySends : public SendRequests {
protected:
    void SetUp() override {
        SendRequests::SetUp();
        IdentityList list;
        list.identities[0].signature = "Taro";
        sales_ = list.Add("sales@example.jp", "Sales Desk", kSjisNihongo + "\nsales@example.jp");
        other_ = list.Add("jiro@kovax.test", "Jiro", "");  // not granted: another user's address
        ASSERT_TRUE(WriteIdentities(userDir_, list));
        ASSERT_TRUE(WriteSenderGrants(userDir_, {"sales@example.jp"}));
    }
    std::vector<std::pair<std::string, std::string>> From(const std::string& identity,
                                                          const std::string& fromName = "") {
        auto fields = Typed();
        fields[6].second = fromName;
        fields.emplace_back("IDENTITY", identity);
        return fields;
    }
    uint32_t sales_ = 0;
    uint32_t other_ = 0;
};

TEST_F(IdentitySends, ChosenIdentitySendsWithItsNameAndSignature) {
    const std::string page = Send(From(std::to_string(sales_)));
    EXPECT_NE(page.find("BOX=OUT&FILE="), std::string::npos) << page;
    EXPECT_EQ(server_.Commands()[1], "MAIL FROM:<sales@example.jp>");
    EXPECT_NE(server_.Data().find("\r\nFrom: \"Sales Desk\" <sales@example.jp>\r\n"), std::string::npos)
        << server_.Data();
    // Below the body after "-- ", in the body's charset.
    EXPECT_NE(server_.Data().find("\r\nline\r\n-- \r\n\x1B$BF|K\\8l\x1B(J\r\nsales@example.jp\r\n"),
              std::string::npos)
        << server_.Data();
}

TEST_F(IdentitySends, DefaultIdentityIsTheAccountsAddress) {
    for (const std::string identity : {"", "0"}) {
        SCOPED_TRACE(identity);
        Send(From(identity, "Taro Yamada"));
        const std::vector<std::string> commands = server_.Commands();
        EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM:<taro@kovax.test>"), commands.end());
        EXPECT_NE(server_.Data().find("From: \"Taro Yamada\" <taro@kovax.test>\r\n"), std::string::npos);
        EXPECT_NE(server_.Data().find("\r\n-- \r\nTaro\r\n"), std::string::npos) << server_.Data();
    }
}

// A chosen identity that is not the user's to use is refused before anything is
// sent, with the typed mail on the page.
TEST_F(IdentitySends, IdentitiesNotTheUsersAreRefused) {
    struct Case {
        const char* what;
        std::string identity;
        std::string reason;
    };
    const Case cases[] = {
        {"out of range", "99", "not one of your identities"},
        {"not a number", "1 OR 1", "not one of your identities"},
        {"negative", "-1", "not one of your identities"},
        {"another user's address", std::to_string(other_), "You may not send from jiro@kovax.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string page = Send(From(c.identity));
        EXPECT_NE(page.find(c.reason), std::string::npos) << page;
        EXPECT_NE(page.find(">" + kSjisNihongo + "\r\nline</textarea>"), std::string::npos) << page;
        // The choice offered again holds only what the user may send from.
        EXPECT_NE(page.find("<option value=\"" + std::to_string(sales_) + "\""), std::string::npos) << page;
        EXPECT_EQ(page.find("<option value=\"" + std::to_string(other_) + "\""), std::string::npos) << page;
        EXPECT_TRUE(server_.Commands().empty());
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(IdentitySends, AddressTakenBackOrPolicyOpened) {
    // The administrator takes the sales address back: the identity stays but cannot send.
    ASSERT_TRUE(WriteSenderGrants(userDir_, {}));
    EXPECT_NE(Send(From(std::to_string(sales_))).find("You may not send from sales@example.jp"), std::string::npos);
    EXPECT_TRUE(server_.Commands().empty());
    // Where users choose their addresses, any plain address of theirs sends.
    Configure("USER_MAY_SET_ADDRESS=yes\n");
    Send(From(std::to_string(other_)));
    ASSERT_GT(server_.Commands().size(), 1u);
    EXPECT_EQ(server_.Commands()[1], "MAIL FROM:<jiro@kovax.test>");
}

// A display name is only ever a name: typed with a line break and an address,
// it ends up inside the From line's quoted name.
TEST_F(IdentitySends, TypedNameNeverBecomesAHeaderOrAnAddress) {
    Send(From(std::to_string(sales_), "Boss <boss@example.jp>\r\nBcc: victim@example.jp"));
    const std::string data = server_.Data();
    EXPECT_EQ(data.find("\r\nBcc:"), std::string::npos) << data;
    EXPECT_NE(data.find("From: \"Boss <boss@example.jp>Bcc: victim@example.jp\" <sales@example.jp>\r\n"),
              std::string::npos)
        << data;
    for (const std::string& command : server_.Commands()) EXPECT_EQ(command.find("victim"), std::string::npos);
}

TEST_F(IdentitySends, ComposePageOffersTheIdentities) {
    kovax::testing::WriteWholeFile(UserDirectory(root_.File("www"), "taro") + "/compose.htm",
                "<form><select name=\"IDENTITY\"><option value=\"0\">default</option></select></form>");
    for (const auto& request : {FakeRequest::Get("TYPE=COMPOSE&USER=taro"), FakeRequest::Post("TYPE=COMPOSE&USER=taro")}) {
        FakeRequest r = request;
        r.remoteUser = "taro";
        EXPECT_EQ(bridge::ProcessRequest(r, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"}),
                  KOVAX_STATUS_SUCCESS);
        EXPECT_NE(r.written.find("<select name=\"IDENTITY\">\n<option value=\"0\" selected>taro@kovax.test</option>\n"
                                 "<option value=\"" + std::to_string(sales_) +
                                 "\">Sales Desk &lt;sales@example.jp&gt;</option>\n</select>"),
                  std::string::npos)
            << r.written;
    }
    EXPECT_TRUE(server_.Commands().empty());
    // Without the user's template there is no page.
    std::filesystem::remove_all(root_.File("www"));
    FakeRequest missing = FakeRequest::Get("TYPE=COMPOSE&USER=taro");
    missing.remoteUser = "taro";
    EXPECT_EQ(bridge::ProcessRequest(missing, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"}),
              KOVAX_STATUS_ERROR);
}

// Only POST sends; whatever else came, nothing is sent, read or deleted.
TEST_F(SendRequests, OnlyPostSends) {
    const std::string outside = root_.Write("outside.txt", "kept");
    FakeRequest request = FakeRequest::Get("TYPE=SEND&USER=taro&TO=a%40kovax.test&ATTACH=" + outside);
    request.remoteUser = "taro";
    EXPECT_EQ(bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"}),
              KOVAX_STATUS_ERROR);
    EXPECT_EQ(request.statusCode, 405u);
    EXPECT_TRUE(server_.Commands().empty());
    EXPECT_EQ(ReadWholeFile(outside), "kept");
}

TEST_F(SendRequests, OtherCommandsFail) {
    auto fields = Typed();
    fields[0].second = "send";
    FakeRequest request = FakeRequest::Post(Multipart(fields, {}));
    request.remoteUser = "taro";
    EXPECT_EQ(bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"}),
              KOVAX_STATUS_ERROR);
    EXPECT_TRUE(server_.Commands().empty());
}

}  // namespace
}  // namespace kovax::send
