// The user pages as a browser reaches them: through kovaxd, logged in, with the
// host's framing and headers around what the extension writes.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/account_file.h"
#include "common/pending_sent.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::userpages {
namespace {

using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::WriteWholeFile;

class QuilletHttpTest : public ::testing::Test {
protected:
    // Starts the server with the extension directory and writes the shared failure page
    // ("[failed]", which later tests compare against to spot a refusal). Also writes the footer,
    // taro's header, and an account file with one mail record, then logs in; every request below
    // uses that cookie.
    void SetUp() override {
        KovaxdOptions options;
        options.extensionDirectory = KOVAX_LIB_DIR;
        // ASSERT stops the test here when the server does not start, printing its log.
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        WriteWholeFile(server.DataDir() + "/failed.htm", "[failed]");
        WriteWholeFile(server.DataDir() + "/userfooter.htm", "</form>");
        WriteWholeFile(user + "/userheader.htm", "<form method=post action=\"/x/user\">");
        AccountFile account;
        account.SetQuotaMegabytes(25);
        account.SetEmail("taro@example.jp");
        // The stored password on this record must never appear on the settings page and must
        // survive a save that leaves it blank.
        account.SetRecord(1, {true, "pop.example.jp", "taro", "stored-secret"});
        ASSERT_TRUE(WriteAccountFile(user, account));
        cookie = server.Login("taro", "taro-pw");
        ASSERT_FALSE(cookie.empty()) << server.Log();
    }

    // A form posted with taro's cookie from another site's page.
    auto PostFromElsewhere(const std::string& form) {
        // Sends taro's cookie with an Origin header naming another site; the host answers such
        // posts with 403. Content-Length is counted from the form so that the body is read whole.
        return server.Send("POST /x/user HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                           "\r\nOrigin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded"
                           "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    }

    // A message in taro's in box and the page the box build would have written.
    void StoreInBox(const std::string& stem, const std::string& message, const std::string& page) {
        // Writes the .eml and .htm under one stem, because the message view serves a .htm only
        // when its .eml lies beside it.
        WriteWholeFile(user + "/in/" + stem + ".eml", message);
        WriteWholeFile(user + "/in/" + stem + ".htm", page);
    }

    Kovaxd server;
    std::string user;
    std::string cookie;
};

TEST_F(QuilletHttpTest, SettingsAreShownWithoutThePasswordAndSavedOnlyByAPost) {
    const auto page = server.Get("/x/user?TYPE=USER&USER=taro", cookie);
    EXPECT_EQ(page.status, 200);
    // Every page comes as Shift_JIS and is marked not to be stored by caches.
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    EXPECT_NE(page.body.find("taro@example.jp"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("pop.example.jp"), std::string::npos);
    EXPECT_EQ(page.body.find("stored-secret"), std::string::npos);

    // POP3PASSWORD01 is empty; the checks at the end show that an empty password keeps the stored
    // one.
    const std::string form = "TYPE=SAVEUSER&USER=taro&EMAIL=new%40example.jp&POP301=pop.example.jp&POP3USER01=taro"
                             "&POP3PASSWORD01=&POP3DELETE01=1";
    // The account file's bytes before the refused requests; afterwards they must be unchanged.
    const std::string before = ReadWholeFile(user + "/password.dat");
    // A saving link followed from another site never reaches the extension.
    const auto forged = PostFromElsewhere(form);
    EXPECT_EQ(forged.status, 403);
    // A link never saves.
    const auto linked = server.Get("/x/user?" + form, cookie);
    EXPECT_EQ(linked.status, 405);
    // A save sent as GET is refused with 405, and Allow names POST as the only method.
    EXPECT_EQ(linked.Header("allow"), "POST");
    EXPECT_EQ(ReadWholeFile(user + "/password.dat"), before);

    // The address is the administrator's until KOVAX.INI lets users set it.
    const auto unchanged = server.Post("/x/user", form, cookie);
    // The post succeeds but leaves the address as it was, and the page offers no EMAIL input while
    // KOVAX.INI lacks the sender switch.
    EXPECT_EQ(unchanged.status, 200);
    EXPECT_EQ(ReadAccountFile(user).Email(), "taro@example.jp");
    EXPECT_EQ(unchanged.body.find("NAME=\"EMAIL\""), std::string::npos);
    // Appends the switch to KOVAX.INI; the very next post honours it without a restart.
    std::ofstream(server.ConfigDir() + "/KOVAX.INI", std::ios::app) << "[SENDER]\nUSER_MAY_SET_ADDRESS=yes\n";

    const auto saved = server.Post("/x/user", form, cookie);
    EXPECT_EQ(saved.status, 200);
    const AccountFile stored = ReadAccountFile(user);
    EXPECT_EQ(stored.Email(), "new@example.jp");
    // The address changes while the blank password field leaves the stored secret in place.
    EXPECT_EQ(stored.Record(1).password, "stored-secret");
}

// An identity is added only by the user's own page posting it: not from
// another site's page, not by a link.
TEST_F(QuilletHttpTest, IdentitiesChangeOnlyByAPostFromThisSite) {
    // Address changes are allowed first, so the refusals below come only from the origin and
    // method checks.
    std::ofstream(server.ConfigDir() + "/KOVAX.INI", std::ios::app) << "[SENDER]\nUSER_MAY_SET_ADDRESS=yes\n";
    const std::string form = "TYPE=SAVEUSER&USER=taro&IDSECTION=1&IDNEWADDR=ceo%40bank.test&IDNAMENEW=CEO";
    const auto forged = PostFromElsewhere(form);
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(server.Get("/x/user?" + form, cookie).status, 405);
    // Neither refused request created the identities file.
    EXPECT_FALSE(std::filesystem::exists(user + "/.identities"));

    const auto saved = server.Post("/x/user", form, cookie);
    EXPECT_EQ(saved.status, 200);
    // The same form posted from taro's own session adds the identity and shows it at once.
    EXPECT_NE(saved.body.find("<legend>ceo@bank.test</legend>"), std::string::npos) << saved.body;
}

TEST_F(QuilletHttpTest, BoxPagesAndADownloadArriveWholeAndOnlyForTheirOwner) {
    WriteWholeFile(user + "/in/summary.htm", "<table>summary of the in box</table>");
    WriteWholeFile(user + "/in/20260201090000_one@example.jp.eml", "Subject: one\r\n\r\none\r\n");
    WriteWholeFile(user + "/in/20260201090000_one@example.jp.htm", "<p>message one</p>");
    // A 3 MB attachment named "資料.bin" in Shift-JIS: more than the bridge's pieces and the host's buffers.
    std::string attachment(3 * 1024 * 1024 + 17, '\0');
    // Fills the attachment with a byte pattern that includes zeros, so a short, padded or
    // reordered body fails the comparison.
    for (size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<char>(i * 131 % 251);
    WriteWholeFile(user + "/in/\x8e\x91\x97\xbf.bin", attachment);

    // BOX=IN in capitals reaches the in box.
    EXPECT_EQ(server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN", cookie).body,
              "<table>summary of the in box</table>");
    const auto message = server.Get("/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=20260201090000_one@example.jp.htm", cookie);
    EXPECT_EQ(message.body, "<p>message one</p>");
    // Stored message pages are served under a content security policy that starts from default-src
    // 'none'.
    EXPECT_NE(message.Header("content-security-policy").find("default-src 'none'"), std::string::npos);

    const auto download = server.Get("/x/user?TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=%8E%91%97%BF.bin", cookie);
    EXPECT_EQ(download.status, 200);
    // The plain filename puts one "_" for each non-ASCII character, and filename* carries the name
    // in UTF-8, percent-encoded.
    EXPECT_EQ(download.Header("content-disposition"),
              "attachment; filename=\"__.bin\"; filename*=UTF-8''%E8%B3%87%E6%96%99.bin");
    EXPECT_EQ(download.Header("x-content-type-options"), "nosniff");
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure prints only the size rather than 3 MB of
    // bytes.
    EXPECT_TRUE(download.body == attachment) << "got " << download.body.size() << " bytes";

    // Without a login, and for another user, nothing of taro's is served.
    EXPECT_NE(server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN").status, 200);
    const auto other = server.Get("/x/user?TYPE=SUMMARY&USER=hanako&BOX=IN", cookie);
    // A logged-in user asking for another user's box gets 403, and no box content is in the body.
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body.find("summary"), std::string::npos);
    // Stop returns 0 after all the requests above.
    EXPECT_EQ(server.Stop(), 0);
}

// A box in pages through the host: the list is a Shift-JIS page; a mark is
// only a post from the host's own pages, and it comes back to the list.
TEST_F(QuilletHttpTest, ListPagesAndMarksThroughTheHost) {
    // A bare list template whose rows show only subject and state, so the whole body can be
    // compared.
    WriteWholeFile(user + "/list.htm", "total={{TOTAL}} unread={{UNREADCOUNT}} page={{PAGE}}/{{PAGES}}\n<!--row-->\n"
                                       "{{SUBJECT}}|{{STATE}}\n<!--/row-->\n");
    const std::string stem = "20261201090000_one@example.jp";
    StoreInBox(stem,
               "From: A <a@example.jp>\r\nSubject: one\r\nDate: Tue, 1 Dec 2026 09:00:00 +0900\r\n"
               "Message-ID: <one@example.jp>\r\n\r\nbody\r\n",
               "<p>one</p>");

    // A page number far past the end is shown as the last page, here 1 of 1.
    const auto list = server.Get("/x/user?TYPE=LIST&USER=taro&BOX=IN&PAGE=99999999999999999999", cookie);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(list.body, "total=1 unread=1 page=1/1\none|unread\n");
    // A box name that climbs out of the user directory gets no list.
    EXPECT_EQ(server.Get("/x/user?TYPE=LIST&USER=taro&BOX=..%2F..", cookie).body.find("total="), std::string::npos);

    // The mark form carries the list's page, sort, order and threads, so that the redirect can
    // return to the same view.
    const std::string form = "TYPE=FLAG&USER=taro&BOX=in&FILE=" + stem + ".htm&PAGE=1&SORT=date&ORDER=desc&THREADS=0";
    const auto linked = server.Get("/x/user?" + form, cookie);
    EXPECT_EQ(linked.status, 405);
    const auto forged = PostFromElsewhere(form);
    EXPECT_EQ(forged.status, 403);
    // Neither refused request changed the row's state.
    EXPECT_EQ(server.Get("/x/user?TYPE=LIST&USER=taro&BOX=in", cookie).body, "total=1 unread=1 page=1/1\none|unread\n");

    const auto posted = server.Post("/x/user", form, cookie);
    EXPECT_EQ(posted.status, 302);
    // The Location is relative and rebuilds the list view from the posted fields.
    EXPECT_EQ(posted.Header("location"), "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_EQ(server.Get("/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=" + stem + ".htm", cookie).body, "<p>one</p>");
    // After the flag post and the opening of the message, the row is read and flagged and the
    // unread count is 0.
    EXPECT_EQ(server.Get("/x/user?TYPE=LIST&USER=taro&BOX=in", cookie).body,
              "total=1 unread=0 page=1/1\none|read flagged\n");
}

// The boxes kept in order through the host: every change is a post from the
// host's own pages, never a link or another site's form, and comes back with a
// redirect to the page that shows it.
TEST_F(QuilletHttpTest, BoxChangesOnlyByAPostFromThisSite) {
    // The empty-trash page shows only the trash count, so the GET below can be checked by its
    // body.
    WriteWholeFile(user + "/emptytrash.htm", "trash={{TOTAL}}");
    const std::string stems[] = {"20261201090000_one@example.jp", "20261202090000_two@example.jp"};
    for (const std::string& stem : stems) {
        StoreInBox(stem,
                   "From: A <a@example.jp>\r\nSubject: " + stem + "\r\nDate: Tue, 1 Dec 2026 09:00:00 +0900\r\n\r\nbody\r\n",
                   "<p>page</p>");
    }
    // Counts only .eml files. Errors are ignored, so a box that does not exist counts 0.
    const auto count = [&](const std::string& box) {
        size_t n = 0;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(user + "/" + box, ignored)) {
            n += entry.path().extension() == ".eml";
        }
        return n;
    };
    // Two FILE parameters in one form name both messages for the bulk action.
    const std::string files = "&FILE=" + stems[0] + ".eml&FILE=" + stems[1] + ".eml";
    const std::string forms[] = {
        "TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + files,
        "TYPE=BULK&USER=taro&BOX=in&ACTION=read" + files,
        "TYPE=EMPTYTRASH&USER=taro",
        "TYPE=FOLDERCREATE&USER=taro&NAME=%8Ed%8E%96",
        "TYPE=FOLDERRENAME&USER=taro&BOX=f1&NAME=x",
        "TYPE=FOLDERREMOVE&USER=taro&BOX=f1&TOTRASH=1",
    };
    for (const std::string& form : forms) {
        const auto forged = PostFromElsewhere(form);
        EXPECT_EQ(forged.status, 403) << form;
        const auto linked = server.Get("/x/user?" + form, cookie);
        // EMPTYTRASH answers a GET with its confirmation page instead of 405; only its POST
        // empties the trash.
        if (form.starts_with("TYPE=EMPTYTRASH")) {
            EXPECT_EQ(linked.body, "trash=0") << "its GET only asks";
        } else {
            EXPECT_EQ(linked.status, 405) << form;
        }
    }
    // None of the refused requests moved a message or created a folder.
    EXPECT_EQ(count("in"), 2u);
    EXPECT_FALSE(std::filesystem::exists(user + "/f1"));

    // BOX=IN in capitals is accepted; the deleted message moves to trash, and the redirect names
    // the box in lower case.
    const auto deleted = server.Post("/x/user", "TYPE=BULK&USER=taro&BOX=IN&ACTION=delete&FILE=" + stems[0] + ".eml",
                                     cookie);
    EXPECT_EQ(deleted.status, 302);
    EXPECT_EQ(deleted.Header("location"), "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_EQ(count("in"), 1u);
    EXPECT_EQ(count("trash"), 1u);
    // The confirmation page now counts the one message in trash.
    EXPECT_EQ(server.Get("/x/user?TYPE=EMPTYTRASH&USER=taro", cookie).body, "trash=1");
    const auto emptied = server.Post("/x/user", "TYPE=EMPTYTRASH&USER=taro", cookie);
    EXPECT_EQ(emptied.status, 302);
    EXPECT_EQ(count("trash"), 0u);
    // The folder is made as directory f1, not under the name it was given, and the redirect
    // reports the creation through NOTICE.
    const auto made = server.Post("/x/user", "TYPE=FOLDERCREATE&USER=taro&NAME=%8Ed%8E%96", cookie);
    EXPECT_EQ(made.Header("location"), "user?TYPE=FOLDERS&USER=taro&NOTICE=created");
    EXPECT_TRUE(std::filesystem::is_directory(user + "/f1"));
}

// A search through the host: Q as a browser sends it from a Shift-JIS page,
// the hit marked, the message opened from it; a hostile Q is a page like any
// other; another user's search is refused by the host.
TEST_F(QuilletHttpTest, SearchThroughTheHost) {
    // A search template showing Q, the hit count, and each row's subject, state, snippet and link.
    WriteWholeFile(user + "/search.htm", "q=[{{Q}}] total={{TOTAL}}\n<!--row-->\n{{SUBJECT}}|{{STATE}}|{{SNIPPET}}|{{URL}}\n"
                                         "<!--/row-->\n");
    const std::string stem = "20261201090000_kaigi@example.jp";
    // 定例会議 in the subject, 会議室 in the body.
    StoreInBox(stem,
               "From: A <a@example.jp>\r\nSubject: =?UTF-8?B?5a6a5L6L5Lya6K2w?=\r\n"
               "Date: Tue, 1 Dec 2026 09:00:00 +0900\r\nMessage-ID: <kaigi@example.jp>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain; charset=UTF-8\r\n\r\n\xe4\xbc\x9a\xe8\xad\xb0\xe5\xae\xa4\r\n",
               "<p>kaigi</p>");

    // Q is sent as the percent-encoded bytes a Shift-JIS page's form would post.
    const auto found = server.Get("/x/user?TYPE=SEARCH&USER=taro&Q=%89%EF%8B%63", cookie);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.Header("content-type"), "text/html; charset=Shift_JIS");
    // Q comes back as it was sent, and the subject, decoded from its encoded header, is shown in
    // the page's charset.
    EXPECT_TRUE(found.body.starts_with("q=[\x89\xef\x8b\x63] total=1\n\x92\xe8\x97\xe1\x89\xef\x8b\x63|unread|"))
        << found.body;
    // The hit in the snippet is wrapped in <mark>.
    EXPECT_NE(found.body.find("<mark>\x89\xef\x8b\x63</mark>"), std::string::npos) << found.body;
    EXPECT_TRUE(found.body.ends_with("|/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=in&amp;FILE=" + stem + ".htm\n"))
        << found.body;
    EXPECT_EQ(server.Get("/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=" + stem + ".htm", cookie).body, "<p>kaigi</p>");

    // Quotes, markup and query-syntax characters in Q give an ordinary page with no hits and the
    // text escaped, not an error.
    const auto hostile = server.Get("/x/user?TYPE=SEARCH&USER=taro&Q=%22%3Cscript%3E+NEAR(a*+%5E", cookie);
    EXPECT_EQ(hostile.status, 200);
    EXPECT_EQ(hostile.body, "q=[&quot;&lt;script&gt; NEAR(a* ^] total=0\n");

    const auto other = server.Get("/x/user?TYPE=SEARCH&USER=hanako&Q=%89%EF%8B%63", cookie);
    // A search in another user's mail is refused with 403 and renders nothing of the search page.
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body.find("q=["), std::string::npos);
    EXPECT_NE(server.Get("/x/user?TYPE=SEARCH&USER=taro&Q=%89%EF%8B%63").status, 200);
}

// A box as a hostile mail leaves it: the message and its page, attachments named
// like the box's own files, and files outside the box that nothing may reach.
class QuilletBoxTest : public QuilletHttpTest {
protected:
    // Adds a stored message and its page to the in box, together with files no view may serve: the
    // box's own records and locks, pages and files with no stored message, files above the box,
    // and an address book entry.
    void SetUp() override {
        QuilletHttpTest::SetUp();
        const std::string in = user + "/in/";
        WriteWholeFile(in + kStored + ".eml", "Subject: x\r\n\r\n<script>raw mail</script>\r\n");
        WriteWholeFile(in + kStored + ".htm", "<p>the page</p>");
        WriteWholeFile(in + "summary.htm", "<p>summary</p>");
        WriteWholeFile(in + "counter.dat", "SECRET-counter");
        WriteWholeFile(in + ".uids_pop", "SECRET-record");
        WriteWholeFile(in + "user.lock", "SECRET-lock");
        WriteWholeFile(in + "invite.htm", "<script>attached page</script>");
        WriteWholeFile(in + "20260301000000_x@evil.example.htm", "<script>shaped like a page</script>");
        WriteWholeFile(in + "shot.png", "\x89PNG\r\n\x1A\nimage");
        WriteWholeFile(in + "\x95\x5C.txt", "kanji");  // "表.txt": its second byte is a backslash
        WriteWholeFile(user + "/user.lock", "SECRET-user-lock");
        WriteWholeFile(user + "/counter.dat", "SECRET-total");
        WriteWholeFile(server.DataDir() + "/SECRET.txt", "SECRET-outside");
        std::filesystem::create_directories(user + "/addressbook");
        WriteWholeFile(user + "/addressbook/616E6E.dat", "SECRET-entry");
    }

    // Builds a request for taro; an empty file leaves FILE out, as the SUMMARY checks need.
    std::string Query(const std::string& type, const std::string& box, const std::string& file) const {
        return "/x/user?TYPE=" + type + "&USER=taro&BOX=" + box + (file.empty() ? "" : "&FILE=" + file);
    }

    // Stem of the one stored message: both its .eml and .htm exist.
    static inline const std::string kStored = "20260214093000_abc.1@example.jp";
};

TEST_F(QuilletBoxTest, NamesThatLeaveTheBoxOrNameItsOwnFilesAreRefused) {
    const struct {
        const char* box;
        std::string file;
        bool storedMessage = false;  // the one name SOURCE serves
    } names[] = {
        {"in", "%2Fetc%2Fpasswd"},
        {"in", "..%2Fpassword.dat"},
        {"in", "..%5Cpassword.dat"},
        {"in", "..%2F..%2FSECRET.txt"},
        {"in", "%95%5C..%5C..%5Cpassword.dat"},  // a kanji, then a real backslash
        {"in", ".uids_pop"},
        {"in", "counter.dat"},
        {"in", "user.lock"},
        {"in", "summary.htm"},
        {"in", kStored + ".eml", true},
        {"in", "password.dat%00.png"},
        {"in", "invite.htm%0D%0A"},
        {"in", "c%3A..%5Cpassword.dat"},
        {"..", "password.dat"},
        {"%2E%2E", "SECRET.txt"},
        {".", "counter.dat"},
        {"%2Fetc", "passwd"},
        {"in%2F..", "password.dat"},
        {"addressbook", "616E6E.dat"},
        {"ADDRESSBOOK", "616E6E.dat"},
    };
    // Every name is tried as SHOWATTACH, MESSAGE and SOURCE, except the stored .eml under SOURCE,
    // which serves it. Each must give the failure page with nothing from the SECRET files in the
    // body.
    for (const std::string_view type : {"SHOWATTACH", "MESSAGE", "SOURCE"}) {
        for (const auto& n : names) {
            if (n.storedMessage && type == "SOURCE") continue;
            const auto response = server.Get(Query(std::string(type), n.box, n.file), cookie);
            SCOPED_TRACE(std::string(type) + " " + n.box + "/" + n.file);
            EXPECT_EQ(response.body, "[failed]");
            EXPECT_EQ(response.body.find("SECRET"), std::string::npos);
        }
    }
    // SUMMARY refuses box names that leave the user directory or name it.
    for (const char* box : {"..", "%2Fetc", ".", "in%2F..%2F.."}) {
        EXPECT_EQ(server.Get(Query("SUMMARY", box, ""), cookie).body, "[failed]") << box;
    }
}

TEST_F(QuilletBoxTest, MessageServesOnlyPagesOfStoredMessages) {
    // The box name is matched in any case, and the stored message's page is served.
    EXPECT_EQ(server.Get(Query("MESSAGE", "IN", kStored + ".htm"), cookie).body, "<p>the page</p>");
    // The raw mail, the summary, an attached page, an image, a plain file, and a page with no
    // stored message are all refused.
    for (const std::string& file : {kStored + ".eml", std::string("summary.htm"), std::string("invite.htm"),
                                    std::string("shot.png"), std::string("%95%5C.txt"),
                                    std::string("20260301000000_x@evil.example.htm")}) {
        const auto response = server.Get(Query("MESSAGE", "in", file), cookie);
        EXPECT_EQ(response.body, "[failed]") << file;
    }
}

// The saved original: the stored bytes, offered only as a file to keep.
TEST_F(QuilletBoxTest, SourceIsTheStoredMessageAsADownload) {
    // SOURCE returns the stored bytes as an octet-stream download named after the stored file.
    const auto source = server.Get(Query("SOURCE", "IN", kStored + ".eml"), cookie);
    EXPECT_EQ(source.status, 200);
    EXPECT_EQ(source.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(source.Header("content-disposition"), "attachment; filename=\"" + kStored + ".eml\"");
    EXPECT_EQ(source.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(source.body, ReadWholeFile(user + "/in/" + kStored + ".eml"));

    // A Message-ID with "+", "&", "#" and "%": the message page's form sends it encoded.
    const std::string odd = "20260214093000_CA+x&y#z%41=@mail.example";
    WriteWholeFile(user + "/in/" + odd + ".eml", "Subject: odd\r\n\r\nodd\r\n");
    WriteWholeFile(user + "/in/" + odd + ".htm", "<p>odd</p>");
    // With each special character percent-encoded, the decoded name matches the stored file.
    const auto encoded = server.Get(Query("SOURCE", "in", "20260214093000_CA%2Bx%26y%23z%2541%3D%40mail.example.eml"),
                                    cookie);
    EXPECT_EQ(encoded.body, "Subject: odd\r\n\r\nodd\r\n");

    // Only an .eml with its page beside it is served: the page itself, other files, and an .eml
    // whose page does not exist are refused.
    for (const std::string& file : {kStored + ".htm", std::string("summary.htm"), std::string("invite.htm"),
                                    std::string("shot.png"), std::string(".uids_pop"),
                                    std::string("20260301000000_x@evil.example.htm"),
                                    std::string("20260301000000_x@evil.example.eml")}) {
        const auto refused = server.Get(Query("SOURCE", "in", file), cookie);
        EXPECT_EQ(refused.body, "[failed]") << file;
        // A refusal is still the failure page, sent as Shift_JIS HTML rather than as a download.
        EXPECT_EQ(refused.Header("content-type"), "text/html; charset=Shift_JIS") << file;
    }
}

// A sent mail's copy the sending program could not file is in the out box the
// next time its summary is shown.
TEST_F(QuilletHttpTest, OutBoxSummaryFilesTheSentCopiesThatWait) {
    std::filesystem::create_directories(user + "/out");
    // Templates used when the waiting copy is filed: the message page later shows OUT and the .eml
    // name where TTTTT and %s stood.
    WriteWholeFile(user + "/temp1.htm", "<p>TTTTT %s</p>");
    WriteWholeFile(user + "/temp2.htm", "/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=TTTTT&amp;FILE=%s");
    WriteWholeFile(user + "/temp3.htm", "%s");
    const std::string sent = WriteWholeFile(server.DataDir() + "/sent.eml",
                                            "From: taro@example.jp\r\nDate: Mon, 14 Dec 2026 10:00:00 +0900\r\n"
                                            "Message-ID: <sent.1@example.jp>\r\nSubject: waiting copy\r\n\r\nbody\r\n");
    std::string error;
    // KeepPendingSentCopy returns a non-empty result when it keeps the copy, and otherwise fills
    // error.
    ASSERT_FALSE(KeepPendingSentCopy(user, sent, error).empty()) << error;

    const auto summary = server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=OUT", cookie);
    EXPECT_EQ(summary.status, 200);
    // The filed name is the local Date, 10:00:00 on 12/14 written as 20261214100000, joined to the
    // Message-ID.
    EXPECT_NE(summary.body.find("FILE=20261214100000_sent.1@example.jp.htm"), std::string::npos) << summary.body;
    EXPECT_NE(summary.body.find("waiting copy"), std::string::npos) << summary.body;
    // Showing the summary emptied the waiting copies, leaving the directory empty or removed.
    EXPECT_FALSE(HasPendingSentCopies(user));
    const std::string pending = PendingSentDirectory(user);
    EXPECT_TRUE(!std::filesystem::exists(pending) || std::filesystem::is_empty(pending));
    const auto page =
        server.Get("/x/user?TYPE=MESSAGE&USER=taro&BOX=OUT&FILE=20261214100000_sent.1@example.jp.htm", cookie);
    EXPECT_NE(page.body.find("<p>OUT 20261214100000_sent.1@example.jp.eml</p>"), std::string::npos) << page.body;
}

TEST_F(QuilletBoxTest, AttachmentsAreDownloadsButRasterImages) {
    // An HTML attachment is a download of type octet-stream and is never rendered.
    const auto page = server.Get(Query("SHOWATTACH", "in", "invite.htm"), cookie);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "application/octet-stream; name=\"invite.htm\"");
    EXPECT_EQ(page.Header("content-disposition"), "attachment; filename=\"invite.htm\"");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");

    // SHOT.PNG matches shot.png in any case; the headers use the stored name, and a raster image
    // is shown inline.
    const auto image = server.Get(Query("SHOWATTACH", "in", "SHOT.PNG"), cookie);
    EXPECT_EQ(image.Header("content-type"), "image/png; name=\"shot.png\"");
    EXPECT_EQ(image.Header("content-disposition"), "inline; filename=\"shot.png\"");
    EXPECT_EQ(image.Header("x-content-type-options"), "nosniff");

    const auto kanji = server.Get(Query("SHOWATTACH", "in", "%95%5C.txt"), cookie);
    // As with the kanji name above, the plain filename has "_" per non-ASCII character and
    // filename* gives the UTF-8 name.
    EXPECT_EQ(kanji.Header("content-disposition"), "attachment; filename=\"_.txt\"; filename*=UTF-8''%E8%A1%A8.txt");
    EXPECT_EQ(kanji.body, "kanji");
}

}  // namespace
}  // namespace kovax::userpages
