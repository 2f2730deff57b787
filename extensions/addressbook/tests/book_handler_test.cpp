// The address book's requests through the bridge, over a small installation:
// templates that name themselves, so a page shows which parts it was made of.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "bridge/testing/fake_request.h"
#include "common/account_file.h"
#include "common/counter_file.h"
#include "common/identities.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/addressbook/book_handler.h"
#include "extensions/addressbook/entry_store.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::bridge::testing::FakeRequest;
using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;
using ::kovax::testing::SortedNames;

constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";

class BookRequests : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(book_);
        fs::create_directories(compose_);
        fs::create_directories(temp_);
        root_.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + data_ + "\nHTMLPATH=" + root_.File("www") + "\n");
        ::setenv("KOVAX_CONFIG_DIR", root_.Path().c_str(), 1);
        for (const char* name : {"bookrdheader.htm", "bookrdfooter.htm", "bookdelheader.htm",
                                 "bookdelfooter.htm", "bookchgheader.htm", "booksndheader.htm", "adok.htm",
                                 "adfailed.htm"}) {
            root_.Write(Relative(user_) + "/" + name, std::string("[") + name + "]");
        }
        for (const char* name : {"failed.htm", "bookchgfooter.htm", "booksndfooter.htm"}) {
            root_.Write("data/" + std::string(name), std::string("[") + name + "]");
        }
    }
    void TearDown() override { ::unsetenv("KOVAX_CONFIG_DIR"); }

    std::string Relative(const std::string& path) const { return path.substr(root_.Path().size() + 1); }

    // The body of the page the request got; the header must be the HTML one.
    std::string Body(FakeRequest request) {
        const uint32_t status =
            bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"});
        EXPECT_EQ(status, KOVAX_STATUS_SUCCESS);
        EXPECT_EQ(request.headers, kHtmlHeader);
        return request.written;
    }
    // A GET by `user`, whom the web host logged in.
    std::string Get(const std::string& query, const std::string& user = "taro") {
        FakeRequest request = FakeRequest::Get(query);
        request.remoteUser = user;
        return Body(std::move(request));
    }
    // A form post by `user`.
    std::string Post(const std::string& body, const std::string& user = "taro") {
        FakeRequest request = FakeRequest::Post(body);
        request.remoteUser = user;
        return Body(std::move(request));
    }

    void WriteCompose(const std::string& page) { root_.Write(Relative(compose_) + "/compose.htm", page); }

    ScopedTempDir root_;
    const std::string data_ = root_.File("data");
    const std::string user_ = UserDirectory(data_, "taro");
    const std::string book_ = user_ + "/addressbook";
    const std::string compose_ = root_.File("www") + "/USER/" + HexName("taro");
    const std::string temp_ = root_.File("tmp");
};

TEST_F(BookRequests, RequestsThatCannotBeServedGetTheFailurePage) {
    for (const char* query : {"USER=taro", "TYPE=READCHANGE", "TYPE=create&USER=taro" /* commands are exact */,
                              "TYPE=LIST&USER=taro"}) {
        EXPECT_EQ(Get(query), "[failed.htm]") << query;
    }
    for (const char* body : {"TYPE=CHANGE&USER=taro", "TYPE=DELETE&USER=taro&NAME="}) {
        EXPECT_EQ(Post(body), "[failed.htm]") << body;
    }
    // A user without a directory: nothing to lock, nothing deleted.
    EXPECT_EQ(Post("TYPE=DELETE&USER=hanako&NAME=ann", "hanako"), "[failed.htm]");
    FakeRequest otherMethod = FakeRequest::Get("TYPE=READCHANGE&USER=taro");
    otherMethod.remoteUser = "taro";
    otherMethod.method = "Get";
    EXPECT_EQ(Body(otherMethod), "[failed.htm]");
}

// A link (a GET) never changes the book: the bridge answers 405 and the
// entries and counters stay as they were.
TEST_F(BookRequests, ChangesComeOnlyAsPosts) {
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x"), "[adok.htm]");
    const std::vector<std::string> before = SortedNames(book_);
    const std::string entry = ReadWholeFile(book_ + "/" + EntryFileName("ann"));
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=bob&EMAIL=b@x", "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=x@y",
                              "TYPE=CHANGE&USER=taro&NAME=ann", "TYPE=DELETE&USER=taro&NAME=ann"}) {
        FakeRequest request = FakeRequest::Get(query);
        request.remoteUser = "taro";
        EXPECT_EQ(bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"}),
                  KOVAX_STATUS_ERROR)
            << query;
        EXPECT_EQ(request.statusCode, 405u) << query;
        EXPECT_EQ(request.written.find("a@x"), std::string::npos) << query;
    }
    EXPECT_EQ(SortedNames(book_), before);
    EXPECT_EQ(ReadWholeFile(book_ + "/" + EntryFileName("ann")), entry);
    EXPECT_EQ(ReadCounter(book_), 284u);
}

TEST_F(BookRequests, CreateReplacesAnEntryOfTheSameNameInAnyCaseAndCountsIt) {
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=Ann&EMAIL=first@x&COMPANY=One"), "[adok.htm]");
    EXPECT_EQ(ReadCounter(book_), 284u);
    EXPECT_EQ(ReadCounter(user_), 288u);
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ANN&EMAIL=second@x&TITLE=Two"), "[adok.htm]");
    EXPECT_EQ(Get("TYPE=READCHANGE&USER=taro"),
              "[bookrdheader.htm]<OPTION VALUE=\"ann\">ann\r\n</SELECT>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\">\r\n[bookrdfooter.htm]");
    const AddressEntry entry = ReadEntry(book_, "ann");
    EXPECT_EQ(entry.Get(EntryField::Email), "second@x");
    EXPECT_EQ(entry.Get(EntryField::Company), "");
    EXPECT_EQ(entry.Get(EntryField::Title), "Two");
}

TEST_F(BookRequests, CreateWithoutNameOrAddressOrBookChangesNothing) {
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=ann", "TYPE=CREATE&USER=taro&EMAIL=a@x",
                              "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=", "TYPE=CREATE&USER=taro&NAME=a%0D%0Ab&EMAIL=a@x"}) {
        EXPECT_EQ(Post(query), "[adfailed.htm]") << query;
    }
    EXPECT_TRUE(SortedNames(book_).empty());
    std::filesystem::remove(book_);
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x"), "[adfailed.htm]");
    EXPECT_FALSE(std::filesystem::exists(book_));
}

TEST_F(BookRequests, CreateStoresTheFirst49BytesOfALongAddress) {
    const std::string email = std::string(48, 'a') + "@example.com";
    ASSERT_EQ(email.size(), 60u);
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=long&EMAIL=" + email), "[adok.htm]");
    EXPECT_EQ(ReadEntry(book_, "long").Get(EntryField::Email), email.substr(0, 49));
}

TEST_F(BookRequests, ChangeShowsTheEditFormOfOneEntry) {
    Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x&COMPANY=Acme&TITLE=Dr&DEPARTMENT=Sales&TEL=03-1&FAX=03-2"
        "&ADDRESS=Tokyo%0D%0AChiyoda");
    EXPECT_EQ(Post("TYPE=CHANGE&USER=taro&NAME=ANN"),
              "[bookchgheader.htm]<H3>Name=ANN<BR></H3>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\"><BR>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"NAME\" SIZE=0 VALUE=\"ANN\"><BR>\r\n"
              "<p>\r\nEmail<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"EMAIL\" SIZE=60 VALUE=\"a@x\"><BR>\r\n"
              "<p>\r\nCompany<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"COMPANY\" SIZE=60 VALUE=\"Acme\"><BR>\r\n"
              "<p>\r\nTitle<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"TITLE\" SIZE=60 VALUE=\"Dr\"><BR>\r\n"
              "<p>\r\nDepartment<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"DEPARTMENT\" SIZE=60 VALUE=\"Sales\"><BR>\r\n"
              "<p>\r\nPhone<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"TEL\" SIZE=60 VALUE=\"03-1\"><BR>\r\n"
              "<p>\r\nFax<br>\r\n<INPUT TYPE=\"TEXT\" NAME=\"FAX\" SIZE=60 VALUE=\"03-2\"><BR>\r\n"
              "<p>\r\nAddress<br>\r\n<TEXTAREA NAME=\"ADDRESS\" ROWS=5 COLS=58>Tokyo\r\nChiyoda</TEXTAREA><BR>\r\n"
              "[bookchgfooter.htm]");
    const std::string missing = Post("TYPE=CHANGE&USER=taro&NAME=nobody");
    EXPECT_NE(missing.find("NAME=\"EMAIL\" SIZE=60 VALUE=\"\">"), std::string::npos);
    EXPECT_NE(missing.find("COLS=58></TEXTAREA>"), std::string::npos);
}

// "日本" in UTF-8 from the browser becomes Shift-JIS on the way in; the entry
// keeps those bytes in its file name and shows them in every page.
TEST_F(BookRequests, JapaneseNameRoundTripsThroughCreateListAndChange) {
    const std::string sjisName = "\x93\xfa\x96\x7b";
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=%E6%97%A5%E6%9C%AC&EMAIL=nihon@x&COMPANY=%E6%A0%AA"),
              "[adok.htm]");
    EXPECT_TRUE(std::filesystem::exists(book_ + "/93FA967B.dat"));
    const std::string list = Get("TYPE=READCHANGE&USER=taro");
    EXPECT_NE(list.find("<OPTION VALUE=\"" + sjisName + "\">" + sjisName + "\r\n"), std::string::npos);
    // The list's value comes back as Shift-JIS, percent-encoded by the browser.
    const std::string form = Post("TYPE=CHANGE&USER=taro&NAME=%93%FA%96%7B");
    EXPECT_NE(form.find("<H3>Name=" + sjisName + "<BR></H3>"), std::string::npos);
    EXPECT_NE(form.find("NAME=\"EMAIL\" SIZE=60 VALUE=\"nihon@x\">"), std::string::npos);
    EXPECT_NE(form.find("NAME=\"COMPANY\" SIZE=60 VALUE=\"\x8a\x94\">"), std::string::npos);
}

TEST_F(BookRequests, HostileTextsAreEscapedInEveryPage) {
    const std::string hostile = "%22%3E%3Cscript%3Ex%3C%2Fscript%3E";  // "><script>x</script>
    const std::string escaped = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;";
    std::string create = "TYPE=CREATE&USER=taro&NAME=" + hostile;
    for (const char* field : {"EMAIL", "COMPANY", "TITLE", "DEPARTMENT", "TEL", "FAX", "ADDRESS"}) {
        create += std::string("&") + field + "=" + hostile;
    }
    ASSERT_EQ(Post(create), "[adok.htm]");
    const std::string user = "taro" + hostile;
    const std::string userName = "taro\"><script>x</script>";
    const std::string pages[] = {
        Post("TYPE=CHANGE&USER=taro&NAME=" + hostile),
        Get("TYPE=READCHANGE&USER=taro"),
        Get("TYPE=READDELETE&USER=" + user, userName),
        Get("TYPE=READSEND&USER=taro"),
        Get("TYPE=READSEND&USER=" + user, userName),
    };
    WriteCompose("<INPUT NAME=\"TO\" ><INPUT NAME=\"CC\" >");
    const std::string compose = Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&CC0001=CC&EMAIL0001=" + hostile);
    EXPECT_EQ(compose, "<INPUT NAME=\"TO\" VALUE=\"" + escaped + "\" ><INPUT NAME=\"CC\" VALUE=\"" + escaped +
                           "\" >");
    for (const std::string& page : pages) {
        EXPECT_EQ(page.find("<script"), std::string::npos) << page;
    }
    EXPECT_NE(pages[0].find("<H3>Name=" + escaped), std::string::npos);
    EXPECT_NE(pages[0].find("NAME=\"COMPANY\" SIZE=60 VALUE=\"" + escaped + "\"><BR>"), std::string::npos);
    EXPECT_NE(pages[0].find("COLS=58>" + escaped), std::string::npos);
    EXPECT_NE(pages[2].find("NAME=\"USER\" SIZE=0 VALUE=\"taro" + escaped + "\">"), std::string::npos);
}

TEST_F(BookRequests, DeleteAnswersAdokAlsoForAMissingNameAndRecounts) {
    Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x");
    Post("TYPE=CREATE&USER=taro&NAME=bob&EMAIL=b@x");
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=Ann"), "[adok.htm]");
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=nobody"), "[adok.htm]");
    EXPECT_EQ(SortedNames(book_), (std::vector<std::string>{"626F62.dat", "counter.dat"}));
    EXPECT_EQ(ReadCounter(book_), 288u);
    EXPECT_EQ(ReadCounter(user_), 292u);
    EXPECT_EQ(Get("TYPE=READDELETE&USER=taro"),
              "[bookdelheader.htm]<OPTION VALUE=\"bob\">bob\r\n</SELECT>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\">\r\n[bookdelfooter.htm]");
}

// Entry changes and the counters after them wait for the user's lock, so a
// recomputation can never write a count that another change made stale.
TEST_F(BookRequests, CreateAndDeleteWaitForTheUsersLock) {
    Post("TYPE=CREATE&USER=taro&NAME=old&EMAIL=o@x");
    const std::string created = book_ + "/" + EntryFileName("new");
    const std::string deleted = book_ + "/" + EntryFileName("old");
    std::string createPage, deletePage;
    std::thread requests;
    {
        const UserLock lock(user_);
        ASSERT_TRUE(lock.Held());
        requests = std::thread([&] {
            createPage = Post("TYPE=CREATE&USER=taro&NAME=new&EMAIL=n@x");
            deletePage = Post("TYPE=DELETE&USER=taro&NAME=old");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(std::filesystem::exists(created));
        EXPECT_TRUE(std::filesystem::exists(deleted));
        EXPECT_EQ(ReadCounter(book_), 284u);
    }
    requests.join();
    EXPECT_EQ(createPage, "[adok.htm]");
    EXPECT_EQ(deletePage, "[adok.htm]");
    EXPECT_TRUE(std::filesystem::exists(created));
    EXPECT_FALSE(std::filesystem::exists(deleted));
    EXPECT_EQ(ReadCounter(book_), 288u);
    EXPECT_EQ(ReadCounter(user_), 292u);
}

// A lock held longer than the book waits (a long receive) fails the change
// in bounded time, with the book and its counters as they were.
TEST_F(BookRequests, ChangesGiveUpWhenTheLockStaysBusy) {
    Post("TYPE=CREATE&USER=taro&NAME=old&EMAIL=o@x");
    const std::string before = ReadWholeFile(book_ + "/counter.dat");
    BookOptions options;
    options.lockWait = std::chrono::milliseconds(200);
    const UserLock lock(user_);
    ASSERT_TRUE(lock.Held());
    for (const auto& [form, page] : {std::pair{"TYPE=CREATE&USER=taro&NAME=new&EMAIL=n@x", "[adfailed.htm]"},
                                     std::pair{"TYPE=DELETE&USER=taro&NAME=old", "[failed.htm]"}}) {
        FakeRequest request = FakeRequest::Post(form);
        request.remoteUser = "taro";
        const auto started = std::chrono::steady_clock::now();
        bridge::ProcessRequest(
            request, [&](bridge::HandlerContext& r, int32_t& length) { return HandleBookRequest(r, length, options); },
            {temp_, temp_ + "/uploadtemp"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << form;
        EXPECT_EQ(request.written, page) << form;
    }
    EXPECT_FALSE(std::filesystem::exists(book_ + "/" + EntryFileName("new")));
    EXPECT_TRUE(std::filesystem::exists(book_ + "/" + EntryFileName("old")));
    EXPECT_EQ(ReadWholeFile(book_ + "/counter.dat"), before);
}

// The recipient list's rows, ticked as a browser sends them, fill the compose form.
TEST_F(BookRequests, RecipientListRowsComeBackAsTheComposeFormsAddresses) {
    Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann@x");
    Post("TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob@x");
    Post("TYPE=CREATE&USER=taro&NAME=carol&EMAIL=carol@x");
    Post("TYPE=CREATE&USER=taro&NAME=Dave&EMAIL=dave@x");
    const std::string list = Get("TYPE=READSEND&USER=taro");
    EXPECT_EQ(list.substr(0, 19), "[booksndheader.htm]");
    EXPECT_NE(list.find("NAME=\"EMAIL0003\" SIZE=0  VALUE=\"carol@x\">\r\ncarol(carol@x)<BR>\r\n"),
              std::string::npos);
    EXPECT_EQ(list.find("EMAIL0005"), std::string::npos);
    EXPECT_NE(list.find("<p>\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\"><BR>\r\n"
                        "[booksndfooter.htm]"),
              std::string::npos);
    EXPECT_NE(Get("TYPE=READSEND&USER=taro&SEARCH=D").find("EMAIL0001\" SIZE=0  VALUE=\"dave@x\""),
              std::string::npos);

    WriteCompose("<FORM><INPUT NAME=\"TO\" SIZE=60><INPUT NAME=\"CC\"></FORM>");
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=ann@x&EMAIL0002=bob@x"
                  "&TO0003=TO&CC0003=CC&EMAIL0003=carol@x&EMAIL0004=dave@x"),
              "<FORM><INPUT NAME=\"TO\" VALUE=\"ann@x, carol@x\" SIZE=60>"
              "<INPUT NAME=\"CC\" VALUE=\"carol@x\" ></FORM>");
}

TEST_F(BookRequests, ComposeTemplateOfAnySizeIsSentWholeAndAMissingOneLeavesTheBodyEmpty) {
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"), "");
    const std::string style = "<STYLE>" + std::string(150000, 's') + "</STYLE>";
    const std::string tail = std::string(70000, 't') + "</HTML>";
    WriteCompose(style + "<INPUT NAME=\"TO\" SIZE=60>" + tail);
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"),
              style + "<INPUT NAME=\"TO\" VALUE=\"a@x\" SIZE=60>" + tail);
}

// The compose form filled with chosen recipients offers the user's identities too.
TEST_F(BookRequests, ComposeFormOffersTheIdentities) {
    AccountFile account;
    account.SetEmail("taro@kovax.test");
    ASSERT_TRUE(WriteAccountFile(user_, account));
    IdentityList list;
    const uint32_t sales = list.Add("sales@kovax.test", "Sales", "");
    ASSERT_TRUE(WriteIdentities(user_, list));
    ASSERT_TRUE(WriteSenderGrants(user_, {"sales@kovax.test"}));
    WriteCompose("<INPUT NAME=\"TO\" ><select name=\"IDENTITY\"><option value=\"0\">default</option></select>");
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"),
              "<INPUT NAME=\"TO\" VALUE=\"a@x\" ><select name=\"IDENTITY\">\n"
              "<option value=\"0\" selected>taro@kovax.test</option>\n<option value=\"" + std::to_string(sales) +
              "\">Sales &lt;sales@kovax.test&gt;</option>\n</select>");
}

}  // namespace
}  // namespace kovax::addressbook
