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
#include "extensions/addressbook/groups.h"
#include "extensions/addressbook/side_record.h"
#include "extensions/addressbook/text_encoding.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::addressbook {
namespace {

using ::kovax::bridge::testing::FakeRequest;
using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;
using ::kovax::testing::SortedNames;

// The header block every HTML page must carry exactly; Body checks each page against it.
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";

// Each test runs over a fresh temporary root, with a KOVAX.INI that points the data and HTML paths
// into it. Each template's text is its own name in brackets, so an expected page reads as the list
// of parts it was built from.
class BookRequests : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        // The book, compose and temp directories exist before any request, so a test of a missing
        // book must remove the directory itself.
        fs::create_directories(book_);
        fs::create_directories(compose_);
        fs::create_directories(temp_);
        // KOVAX_CONFIG_DIR, set next, points the program at this file.
        root_.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + data_ + "\nHTMLPATH=" + root_.File("www") + "\n");
        ::setenv("KOVAX_CONFIG_DIR", root_.Path().c_str(), 1);
        // These templates are written only in the user's directory and the ones below only in
        // data/, so a page such as "[failed.htm]" shows which copy was used.
        for (const char* name : {"bookrdheader.htm", "bookrdfooter.htm", "bookdelheader.htm",
                                 "bookdelfooter.htm", "bookchgheader.htm", "booksndheader.htm", "adok.htm",
                                 "adfailed.htm", "booktoolheader.htm"}) {
            root_.Write(Relative(user_) + "/" + name, std::string("[") + name + "]");
        }
        for (const char* name : {"failed.htm", "bookchgfooter.htm", "booksndfooter.htm", "booktoolfooter.htm"}) {
            root_.Write("data/" + std::string(name), std::string("[") + name + "]");
        }
    }
    // Unset so that a later test never finds the path of a removed root.
    void TearDown() override { ::unsetenv("KOVAX_CONFIG_DIR"); }

    // Gives the root-relative path that ScopedTempDir::Write takes. `path` must lie under the
    // root, since the root's length and its separator are cut off.
    std::string Relative(const std::string& path) const { return path.substr(root_.Path().size() + 1); }

    // What the bridge returns for `request`, which then holds the answer.
    uint32_t Process(FakeRequest& request) {
        // Runs bridge::HandleRequest, the general handler, with temp_ and a directory under it as
        // the bridge's temporary paths.
        return bridge::ProcessRequest(request, bridge::HandleRequest, {temp_, temp_ + "/uploadtemp"});
    }
    // The body of the page the request got; the header must be the HTML one.
    std::string Body(FakeRequest request) {
        const uint32_t status = Process(request);
        EXPECT_EQ(status, KOVAX_STATUS_SUCCESS);
        EXPECT_EQ(request.headers, kHtmlHeader);
        return request.written;
    }
    // A GET request by `user`, whom the web host logged in.
    static FakeRequest LoggedInGet(const std::string& query, const std::string& user = "taro") {
        FakeRequest request = FakeRequest::Get(query);
        request.remoteUser = user;
        return request;
    }
    // The page of such a GET.
    std::string Get(const std::string& query, const std::string& user = "taro") {
        return Body(LoggedInGet(query, user));
    }
    // A form post by `user`.
    std::string Post(const std::string& body, const std::string& user = "taro") {
        FakeRequest request = FakeRequest::Post(body);
        request.remoteUser = user;
        return Body(std::move(request));
    }

    // Writes compose.htm under www/USER/HexName(user), the template ADTOSEND fills; tests that
    // leave it out get an empty body.
    void WriteCompose(const std::string& page) { root_.Write(Relative(compose_) + "/compose.htm", page); }

    // Members initialise in declaration order: root_ first, then each path before the next one
    // that uses it. Moving one up would read an unbuilt string.
    ScopedTempDir root_;
    const std::string data_ = root_.File("data");
    const std::string user_ = UserDirectory(data_, "taro");
    const std::string book_ = user_ + "/addressbook";
    const std::string compose_ = root_.File("www") + "/USER/" + HexName("taro");
    const std::string temp_ = root_.File("tmp");
};

// Each case lacks something the handler needs: a command, a user, an exact command name, a known
// command or a name. Each gets the shared failure page with a success status, not an error.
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
    // A method spelled "Get" is not taken as a GET: it gets the failure page through Body rather
    // than a 405.
    FakeRequest otherMethod = FakeRequest::Get("TYPE=READCHANGE&USER=taro");
    otherMethod.remoteUser = "taro";
    otherMethod.method = "Get";
    EXPECT_EQ(Body(otherMethod), "[failed.htm]");
}

// A link (a GET) never changes the book: the bridge answers 405 and the
// entries and counters stay as they were.
TEST_F(BookRequests, ChangesComeOnlyAsPosts) {
    // The counter after one entry is 280 bytes plus 4, with no counter file yet to count.
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x"), "[adok.htm]");
    const std::vector<std::string> before = SortedNames(book_);
    const std::string entry = ReadWholeFile(book_ + "/" + EntryFileName("ann"));
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=bob&EMAIL=b@x", "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=x@y",
                              "TYPE=CHANGE&USER=taro&NAME=ann", "TYPE=DELETE&USER=taro&NAME=ann"}) {
        FakeRequest request = LoggedInGet(query);
        EXPECT_EQ(Process(request), KOVAX_STATUS_ERROR) << query;
        EXPECT_EQ(request.statusCode, 405u) << query;
        // The 405 answer carries none of the entry's data.
        EXPECT_EQ(request.written.find("a@x"), std::string::npos) << query;
    }
    EXPECT_EQ(SortedNames(book_), before);
    EXPECT_EQ(ReadWholeFile(book_ + "/" + EntryFileName("ann")), entry);
    // Still the 284 from the single CREATE.
    EXPECT_EQ(ReadCounter(book_), 284u);
}

TEST_F(BookRequests, CreateReplacesAnEntryOfTheSameNameInAnyCaseAndCountsIt) {
    // The counter is the one entry plus 4, and the user's counter stands 4 higher.
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=Ann&EMAIL=first@x&COMPANY=One"), "[adok.htm]");
    EXPECT_EQ(ReadCounter(book_), 284u);
    EXPECT_EQ(ReadCounter(user_), 288u);
    // ANN names the same file as Ann, so this replaces the entry whole: the company set before is
    // gone, not kept.
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ANN&EMAIL=second@x&TITLE=Two"), "[adok.htm]");
    // The list shows one entry, under the lower-case name read back from its file name.
    EXPECT_EQ(Get("TYPE=READCHANGE&USER=taro"),
              "[bookrdheader.htm]<OPTION VALUE=\"ann\">ann\r\n</SELECT>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\">\r\n[bookrdfooter.htm]");
    const AddressEntry entry = ReadEntry(book_, "ann");
    EXPECT_EQ(entry.Get(EntryField::Email), "second@x");
    EXPECT_EQ(entry.Get(EntryField::Company), "");
    EXPECT_EQ(entry.Get(EntryField::Title), "Two");
}

TEST_F(BookRequests, CreateWithoutNameOrAddressOrBookChangesNothing) {
    // No name, no address, an empty address, and a name with a line break: each is refused and
    // nothing is written.
    for (const char* query : {"TYPE=CREATE&USER=taro&NAME=ann", "TYPE=CREATE&USER=taro&EMAIL=a@x",
                              "TYPE=CREATE&USER=taro&NAME=ann&EMAIL=", "TYPE=CREATE&USER=taro&NAME=a%0D%0Ab&EMAIL=a@x"}) {
        EXPECT_EQ(Post(query), "[adfailed.htm]") << query;
    }
    EXPECT_TRUE(SortedNames(book_).empty());
    // With the book directory gone, CREATE fails and does not make the directory again.
    std::filesystem::remove(book_);
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x"), "[adfailed.htm]");
    EXPECT_FALSE(std::filesystem::exists(book_));
}

TEST_F(BookRequests, CreateStoresTheFirst49BytesOfALongAddress) {
    const std::string email = std::string(48, 'a') + "@example.com";
    ASSERT_EQ(email.size(), 60u);
    EXPECT_EQ(Post("TYPE=CREATE&USER=taro&NAME=long&EMAIL=" + email), "[adok.htm]");
    // The Email field is 50 bytes, so it holds 49 bytes of text and the NUL.
    EXPECT_EQ(ReadEntry(book_, "long").Get(EntryField::Email), email.substr(0, 49));
}

TEST_F(BookRequests, ChangeShowsTheEditFormOfOneEntry) {
    Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x&COMPANY=Acme&TITLE=Dr&DEPARTMENT=Sales&TEL=03-1&FAX=03-2"
        "&ADDRESS=Tokyo%0D%0AChiyoda");
    // The name is echoed as posted (ANN) while the fields come from the entry stored as ann. The
    // address keeps its CR LF inside the TEXTAREA.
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
              // The reading, kept beside the entry; the marker lets CREATE know the form had it.
              "<p>\r\n\x82\xe6\x82\xdd\x82\xaa\x82\xc8<br>\r\n"
              "<INPUT TYPE=\"TEXT\" NAME=\"READING\" SIZE=60 VALUE=\"\"><BR>\r\n"
              "<INPUT TYPE=\"HIDDEN\" NAME=\"EXTRA\" VALUE=\"1\">\r\n"
              "[bookchgfooter.htm]");
    // An unknown name still gives the form, with every field empty.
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
    // The file name is the hex of the Shift-JIS bytes, in upper-case digits.
    EXPECT_TRUE(std::filesystem::exists(book_ + "/93FA967B.dat"));
    const std::string list = Get("TYPE=READCHANGE&USER=taro");
    EXPECT_NE(list.find("<OPTION VALUE=\"" + sjisName + "\">" + sjisName + "\r\n"), std::string::npos);
    // The list's value comes back as Shift-JIS, percent-encoded by the browser.
    const std::string form = Post("TYPE=CHANGE&USER=taro&NAME=%93%FA%96%7B");
    EXPECT_NE(form.find("<H3>Name=" + sjisName + "<BR></H3>"), std::string::npos);
    EXPECT_NE(form.find("NAME=\"EMAIL\" SIZE=60 VALUE=\"nihon@x\">"), std::string::npos);
    // The company also arrives in UTF-8 and is stored and shown as Shift-JIS.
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
    // The hostile user name goes in both USER and the login, so pages that echo USER show it too;
    // pages[2] checks that echo.
    const std::string user = "taro" + hostile;
    const std::string userName = "taro\"><script>x</script>";
    const std::string pages[] = {
        Post("TYPE=CHANGE&USER=taro&NAME=" + hostile),
        Get("TYPE=READCHANGE&USER=taro"),
        Get("TYPE=READDELETE&USER=" + user, userName),
        Get("TYPE=READSEND&USER=taro"),
        Get("TYPE=READSEND&USER=" + user, userName),
    };
    // Written after the pages above, which do not use it, and before the ADTOSEND that fills it.
    WriteCompose("<INPUT NAME=\"TO\" ><INPUT NAME=\"CC\" >");
    const std::string compose = Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&CC0001=CC&EMAIL0001=" + hostile);
    EXPECT_EQ(compose, "<INPUT NAME=\"TO\" VALUE=\"" + escaped + "\" ><INPUT NAME=\"CC\" VALUE=\"" + escaped +
                           "\" >");
    // No page holds the raw tag, whichever field or name it came through.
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
    // Ann deletes the entry stored as ann, and the missing name still answers adok.
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=Ann"), "[adok.htm]");
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=nobody"), "[adok.htm]");
    // Only bob's file and the counter remain. The count now includes the earlier 4-byte counter
    // file: 280 + 4 + 4 = 288.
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
        // Held by the test as another request of the same user would hold it.
        const UserLock lock(user_);
        ASSERT_TRUE(lock.Held());
        // The posts run on another thread because they block until the lock is free.
        requests = std::thread([&] {
            createPage = Post("TYPE=CREATE&USER=taro&NAME=new&EMAIL=n@x");
            deletePage = Post("TYPE=DELETE&USER=taro&NAME=old");
        });
        // The 300 ms gives the thread time to reach the lock. Nothing may have changed by then,
        // and the counter must still be 284.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(std::filesystem::exists(created));
        EXPECT_TRUE(std::filesystem::exists(deleted));
        EXPECT_EQ(ReadCounter(book_), 284u);
    }
    // Joined only after the block has released the lock; joining inside it would wait on a thread
    // that waits on the lock.
    requests.join();
    EXPECT_EQ(createPage, "[adok.htm]");
    EXPECT_EQ(deletePage, "[adok.htm]");
    EXPECT_TRUE(std::filesystem::exists(created));
    EXPECT_FALSE(std::filesystem::exists(deleted));
    // After new is added and old removed: 280 + 4 + 4 = 288.
    EXPECT_EQ(ReadCounter(book_), 288u);
    EXPECT_EQ(ReadCounter(user_), 292u);
}

// A lock held longer than the book waits (a long receive) fails the change
// in bounded time, with the book and its counters as they were.
TEST_F(BookRequests, ChangesGiveUpWhenTheLockStaysBusy) {
    Post("TYPE=CREATE&USER=taro&NAME=old&EMAIL=o@x");
    const std::string before = ReadWholeFile(book_ + "/counter.dat");
    BookOptions options;
    // Shorter than the test's own hold on the lock, which lasts to the end of the test.
    options.lockWait = std::chrono::milliseconds(200);
    const UserLock lock(user_);
    ASSERT_TRUE(lock.Held());
    // CREATE fails with its own page and DELETE with the shared one.
    for (const auto& [form, page] : {std::pair{"TYPE=CREATE&USER=taro&NAME=new&EMAIL=n@x", "[adfailed.htm]"},
                                     std::pair{"TYPE=DELETE&USER=taro&NAME=old", "[failed.htm]"}}) {
        FakeRequest request = FakeRequest::Post(form);
        request.remoteUser = "taro";
        const auto started = std::chrono::steady_clock::now();
        // HandleBookRequest is called directly with the options, in place of
        // bridge::HandleRequest.
        bridge::ProcessRequest(
            request, [&](bridge::HandlerContext& r, int32_t& length) { return HandleBookRequest(r, length, options); },
            {temp_, temp_ + "/uploadtemp"});
        // Five seconds leaves wide room over the 200 ms wait and still catches a wait without
        // bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << form;
        EXPECT_EQ(request.written, page) << form;
    }
    EXPECT_FALSE(std::filesystem::exists(book_ + "/" + EntryFileName("new")));
    EXPECT_TRUE(std::filesystem::exists(book_ + "/" + EntryFileName("old")));
    // The counter file's bytes, not just its value, must be unchanged.
    EXPECT_EQ(ReadWholeFile(book_ + "/counter.dat"), before);
}

// The recipient list's rows, ticked as a browser sends them, fill the compose form.
TEST_F(BookRequests, RecipientListRowsComeBackAsTheComposeFormsAddresses) {
    Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann@x");
    Post("TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob@x");
    Post("TYPE=CREATE&USER=taro&NAME=carol&EMAIL=carol@x");
    Post("TYPE=CREATE&USER=taro&NAME=Dave&EMAIL=dave@x");
    // Rows follow the reading order and are numbered from 1, so carol is 0003 and dave, listed in
    // lower case, is 0004.
    const std::string list = Get("TYPE=READSEND&USER=taro");
    EXPECT_EQ(list.substr(0, 19), "[booksndheader.htm]");
    EXPECT_NE(list.find("NAME=\"EMAIL0003\" SIZE=0  VALUE=\"carol@x\">\r\ncarol(carol@x)<BR>\r\n"),
              std::string::npos);
    // Four entries give four rows; counter.dat takes no number.
    EXPECT_EQ(list.find("EMAIL0005"), std::string::npos);
    EXPECT_NE(list.find("<p>\r\n<INPUT TYPE=\"HIDDEN\" NAME=\"USER\" SIZE=0 VALUE=\"taro\"><BR>\r\n"
                        "[booksndfooter.htm]"),
              std::string::npos);
    // SEARCH matches the start of the name ignoring case, and the filtered rows are numbered from
    // 1 again.
    EXPECT_NE(Get("TYPE=READSEND&USER=taro&SEARCH=D").find("EMAIL0001\" SIZE=0  VALUE=\"dave@x\""),
              std::string::npos);

    WriteCompose("<FORM><INPUT NAME=\"TO\" SIZE=60><INPUT NAME=\"CC\"></FORM>");
    // Only rows with TOnnnn=TO or CCnnnn=CC count: carol goes to both, bob and dave to neither.
    // Addresses join with ", ", and VALUE goes in right after NAME.
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=ann@x&EMAIL0002=bob@x"
                  "&TO0003=TO&CC0003=CC&EMAIL0003=carol@x&EMAIL0004=dave@x"),
              "<FORM><INPUT NAME=\"TO\" VALUE=\"ann@x, carol@x\" SIZE=60>"
              "<INPUT NAME=\"CC\" VALUE=\"carol@x\" ></FORM>");
}

TEST_F(BookRequests, ComposeTemplateOfAnySizeIsSentWholeAndAMissingOneLeavesTheBodyEmpty) {
    // Without a compose template the body is empty, but the page is still a success with the HTML
    // header.
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"), "");
    // The TO input sits after 150000 bytes and before 70000 more. The whole template must come
    // back with only VALUE added.
    const std::string style = "<STYLE>" + std::string(150000, 's') + "</STYLE>";
    const std::string tail = std::string(70000, 't') + "</HTML>";
    WriteCompose(style + "<INPUT NAME=\"TO\" SIZE=60>" + tail);
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"),
              style + "<INPUT NAME=\"TO\" VALUE=\"a@x\" SIZE=60>" + tail);
}

// A form post with a file, as the import form sends it.
std::string WithFile(const std::string& type, const std::string& file) {
    // Boundary BND; the part named FILE carries the CSV as the form's last part.
    return "--BND\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\n" + type +
           "\r\n--BND\r\nContent-Disposition: form-data; name=\"USER\"\r\n\r\ntaro\r\n"
           "--BND\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"contacts.csv\"\r\n"
           "Content-Type: text/csv\r\n\r\n" +
           file + "\r\n--BND--\r\n";
}

std::string TokenIn(const std::string& page) {
    const std::string marker = "NAME=\"TOKEN\" VALUE=\"";
    const size_t at = page.find(marker);
    // The 32 characters after the TOKEN input's VALUE, or empty when the page offers no token.
    return at == std::string::npos ? std::string() : page.substr(at + marker.size(), 32);
}

TEST_F(BookRequests, ImportShowsAPreviewAndAddsOnlyWhenConfirmedWithItsToken) {
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann@x"), "[adok.htm]");
    // Ann's address repeats an entry's address in another case, and the last line opens a quote it
    // never closes. Both are flagged, and only Bob, shown as row 3, is to be added.
    const std::string preview = Post(WithFile("IMPORT", "Name,Email\nAnn,ANN@x\nBob,bob@x\n\"Cut,cut@x\n"));
    EXPECT_TRUE(preview.starts_with("[booktoolheader.htm]")) << preview;
    EXPECT_TRUE(preview.ends_with("[booktoolfooter.htm]"));
    EXPECT_NE(preview.find("<td>3</td><td>Bob</td><td></td><td>bob@x</td>"), std::string::npos) << preview;
    EXPECT_NE(preview.find(Utf8ToSjis("同じメールアドレスがアドレス帳にあります")), std::string::npos);
    EXPECT_NE(preview.find(Utf8ToSjis("閉じられないまま")), std::string::npos);
    const std::string token = TokenIn(preview);
    ASSERT_EQ(token.size(), 32u) << preview;
    // A preview alone adds nothing.
    EXPECT_FALSE(EntryExists(book_, "bob"));

    // Another token, or none, adds nothing and leaves the real one valid.
    for (const std::string& wrong : {std::string(32, 'a'), std::string(), token.substr(0, 31)}) {
        const std::string page = Post("TYPE=IMPORTCONFIRM&USER=taro&TOKEN=" + wrong);
        EXPECT_NE(page.find(Utf8ToSjis("何も追加していません")), std::string::npos) << wrong;
        EXPECT_FALSE(EntryExists(book_, "bob"));
    }
    const std::string done = Post("TYPE=IMPORTCONFIRM&USER=taro&TOKEN=" + token);
    EXPECT_NE(done.find(Utf8ToSjis("1 件をアドレス帳に追加しました")), std::string::npos) << done;
    EXPECT_EQ(ReadEntry(book_, "bob").Get(EntryField::Email), "bob@x");
    // ann and bob, plus 4 for the earlier counter file and 4 more: 568.
    EXPECT_EQ(ReadCounter(book_), 2 * 280u + 4 + 4);
    EXPECT_EQ(ReadCounter(user_), *ReadCounter(book_) + 4);
    // Used once: the same token again is stale.
    EXPECT_NE(Post("TYPE=IMPORTCONFIRM&USER=taro&TOKEN=" + token).find(Utf8ToSjis("何も追加していません")),
              std::string::npos);

    // A form without a file, and a file of nothing to add, offer no confirmation.
    EXPECT_NE(Post("TYPE=IMPORT&USER=taro").find(Utf8ToSjis("ファイルを選んでください")), std::string::npos);
    // BOB@x repeats bob's address in another case, which leaves nothing to add, so no token is
    // offered.
    EXPECT_EQ(TokenIn(Post(WithFile("IMPORT", "Name,Email\nBob again,BOB@x\n"))), "");
}

TEST_F(BookRequests, NewCommandsThatChangeTheBookComeOnlyAsPosts) {
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=a@x"), "[adok.htm]");
    ASSERT_NE(Post("TYPE=GROUPCREATE&USER=taro&GROUP=team").find("team"), std::string::npos);
    const std::vector<std::string> before = SortedNames(book_);
    const std::vector<Group> groups = ReadGroups(book_);
    // Each of these would change the book or its groups, so each must come as a post.
    for (const char* query :
         {"TYPE=IMPORT&USER=taro", "TYPE=IMPORTCONFIRM&USER=taro&TOKEN=x", "TYPE=GROUPCREATE&USER=taro&GROUP=g",
          "TYPE=GROUPRENAME&USER=taro&GROUP=team&NEWNAME=x", "TYPE=GROUPDELETE&USER=taro&GROUP=team",
          "TYPE=GROUPSET&USER=taro&GROUP=team&ROWS=1&MEMBER0001=ann"}) {
        FakeRequest request = LoggedInGet(query);
        EXPECT_EQ(Process(request), KOVAX_STATUS_ERROR) << query;
        EXPECT_EQ(request.statusCode, 405u) << query;
    }
    EXPECT_EQ(SortedNames(book_), before);
    // The groups file is unchanged, as well as the directory listing.
    EXPECT_EQ(ReadGroups(book_), groups);
}

TEST_F(BookRequests, ExportIsADownloadOfTheWholeBook) {
    // yamada gets a reading through the edit form's marker; ann gets none.
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=%E5%B1%B1%E7%94%B0&EMAIL=yamada@x&EXTRA=1&READING=%E3%82%84%E3%81%BE%E3%81%A0"),
              "[adok.htm]");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann@x"), "[adok.htm]");
    const struct {
        const char* format;
        const char* headers;
        std::string body;
    } cases[] = {
        {"VCARD",
         "Content-Type: text/vcard; charset=utf-8\r\n"
         "Content-Disposition: attachment; filename=\"addressbook.vcf\"; filename*=UTF-8''addressbook.vcf\r\n",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:山田\r\n"},
        {"CSV", "Content-Type: text/csv; charset=Shift_JIS\r\n", Utf8ToSjis("名前,よみがな,")},
        {"CSVUTF8", "Content-Type: text/csv; charset=utf-8\r\n", "\xEF\xBB\xBF名前,よみがな,"},
    };
    for (const auto& c : cases) {
        FakeRequest request = LoggedInGet(std::string("TYPE=EXPORT&USER=taro&FORMAT=") + c.format);
        EXPECT_EQ(Process(request), KOVAX_STATUS_SUCCESS);
        // Each format has its own content type, and the vCard one is also offered as a download
        // named addressbook.vcf.
        EXPECT_TRUE(request.headers.starts_with(c.headers)) << request.headers;
        EXPECT_NE(request.headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
        // The Shift-JIS CSV starts with its header line, and the UTF-8 one has a byte order mark
        // before it.
        EXPECT_TRUE(request.written.starts_with(c.body)) << request.written;
        EXPECT_NE(request.written.find("ann@x"), std::string::npos);
    }
    // A format that is not one of the known names gets the failure page.
    EXPECT_EQ(Get("TYPE=EXPORT&USER=taro&FORMAT=../../x"), "[failed.htm]");
}

TEST_F(BookRequests, ReadingsFromTheEditFormOrderTheListsAndGoWithTheirEntry) {
    // "あ" and "い" in UTF-8: the browser's form, converted on the way in.
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=zz&EMAIL=z@x&EXTRA=1&READING=%E3%81%82"), "[adok.htm]");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=aa&EMAIL=a@x&EXTRA=1&READING=%E3%81%84"), "[adok.htm]");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=mm&EMAIL=m@x"), "[adok.htm]");
    // zz and aa sort by their kana readings in that order, ahead of mm, which has no reading and
    // sorts by its Latin name.
    const std::string list = Get("TYPE=READCHANGE&USER=taro");
    EXPECT_LT(list.find("\"zz\""), list.find("\"aa\""));
    EXPECT_LT(list.find("\"aa\""), list.find("\"mm\""));
    // The stored reading comes back in the form in Shift-JIS.
    EXPECT_NE(Post("TYPE=CHANGE&USER=taro&NAME=zz").find("NAME=\"READING\" SIZE=60 VALUE=\"\x82\xa0\""),
              std::string::npos);
    // A CREATE without the edit form's marker leaves the reading alone; with it, it sets it.
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=zz&EMAIL=z2@x"), "[adok.htm]");
    EXPECT_EQ(ReadSideRecord(book_, "zz").reading, "\x82\xa0");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=zz&EMAIL=z2@x&EXTRA=1&READING="), "[adok.htm]");
    EXPECT_TRUE(ReadSideRecord(book_, "zz").Empty());
    // The side record leaves with its entry; a new entry of that name starts without it.
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=aa"), "[adok.htm]");
    EXPECT_TRUE(ReadSideRecord(book_, "aa").Empty());
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=aa&EMAIL=a@x"), "[adok.htm]");
    EXPECT_TRUE(ReadSideRecord(book_, "aa").Empty());
    // Neither the side records nor the groups count in the book's size.
    EXPECT_EQ(ReadCounter(book_), 3 * 280u + 4 + 4);
}

TEST_F(BookRequests, GroupsAreNamedListsThatFillTo) {
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=ann&EMAIL=ann@x"), "[adok.htm]");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob@x"), "[adok.htm]");
    ASSERT_EQ(Post("TYPE=CREATE&USER=taro&NAME=cat&EMAIL=cat@x"), "[adok.htm]");
    Post("TYPE=GROUPCREATE&USER=taro&GROUP=team");
    Post("TYPE=GROUPCREATE&USER=taro&GROUP=TEAM");  // the same name: refused
    Post("TYPE=GROUPCREATE&USER=taro&GROUP=a%0Db");  // a control character: refused
    // ROWS=4 limits the rows read to 0001 to 0004, so cat in 0005 is not taken, and ghost names no
    // entry.
    const std::string page = Post("TYPE=GROUPSET&USER=taro&GROUP=team&ROWS=4&MEMBER0001=ann&MEMBER0002=bob"
                                  "&MEMBER0004=ghost&MEMBER0005=cat");
    EXPECT_NE(page.find(Utf8ToSjis("グループを更新しました")), std::string::npos) << page;
    std::vector<Group> groups = ReadGroups(book_);
    ASSERT_EQ(groups.size(), 1u);
    // Only rows the form had, and only entries the book holds.
    EXPECT_EQ(groups[0].members, (std::vector<std::string>{"ann", "bob"}));

    const std::string choose = Get("TYPE=READSEND&USER=taro");
    // Each group gets its own numbered check box in the recipient list.
    EXPECT_NE(choose.find("<INPUT TYPE=\"CHECKBOX\" NAME=\"GROUP0001\" VALUE=\"team\">team"), std::string::npos);
    WriteCompose("<INPUT NAME=\"TO\" SIZE=60><INPUT NAME=\"CC\" SIZE=60>");
    // The ticked group adds its members to TO. ann, ticked on its own and also in the group,
    // appears once.
    EXPECT_EQ(Post("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=ann@x&CC0002=CC&EMAIL0002=cat@x&GROUP0001=team"),
              "<INPUT NAME=\"TO\" VALUE=\"ann@x, bob@x\" SIZE=60><INPUT NAME=\"CC\" VALUE=\"cat@x\" SIZE=60>");

    // The new name is stored as given and escaped only when shown.
    Post("TYPE=GROUPRENAME&USER=taro&GROUP=team&NEWNAME=%3Cb%3Ecrew");
    EXPECT_NE(Get("TYPE=READGROUP&USER=taro").find("&lt;b&gt;crew"), std::string::npos);
    // Deleting an entry also drops it from every group.
    EXPECT_EQ(Post("TYPE=DELETE&USER=taro&NAME=bob"), "[adok.htm]");
    groups = ReadGroups(book_);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members, (std::vector<std::string>{"ann"}));
    // Group names match ignoring ASCII case, so <B>crew finds <b>crew.
    Post("TYPE=GROUPDELETE&USER=taro&GROUP=%3CB%3Ecrew");
    EXPECT_TRUE(ReadGroups(book_).empty());
}

// The compose form filled with chosen recipients offers the user's identities too.
TEST_F(BookRequests, ComposeFormOffersTheIdentities) {
    // The account's address becomes the default identity 0; the sales identity is added and
    // granted as a sender.
    AccountFile account;
    account.SetEmail("taro@kovax.test");
    ASSERT_TRUE(WriteAccountFile(user_, account));
    IdentityList list;
    const uint32_t sales = list.Add("sales@kovax.test", "Sales", "");
    ASSERT_TRUE(WriteIdentities(user_, list));
    ASSERT_TRUE(WriteSenderGrants(user_, {"sales@kovax.test"}));
    WriteCompose("<INPUT NAME=\"TO\" ><select name=\"IDENTITY\"><option value=\"0\">default</option></select>");
    // The template's own options are replaced by the identities, with value 0 selected and each
    // label HTML-escaped. The sales option's value is the id that Add returned.
    EXPECT_EQ(Get("TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a@x"),
              "<INPUT NAME=\"TO\" VALUE=\"a@x\" ><select name=\"IDENTITY\">\n"
              "<option value=\"0\" selected>taro@kovax.test</option>\n<option value=\"" + std::to_string(sales) +
              "\">Sales &lt;sales@kovax.test&gt;</option>\n</select>");
}

}  // namespace
}  // namespace kovax::addressbook
