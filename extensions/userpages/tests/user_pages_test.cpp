// The user pages commands through the bridge, against a throwaway installation.
#include "extensions/userpages/user_pages.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/extension_abi.h"
#include "common/account_file.h"
#include "common/config.h"
#include "common/identities.h"
#include "common/pending_sent.h"
#include "common/smtp_credentials.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/testing/installation.h"
#include "extensions/userpages/identity_settings.h"
#include "extensions/userpages/settings_page.h"

namespace kovax::userpages {
namespace {

using bridge::testing::FakeRequest;
using kovax::testing::ReadWholeFile;
using kovax::testing::SortedNames;
using kovax::testing::TestInstallation;

// The header line every HTML answer carries, compared byte for byte with what the handler sent.
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";
// The body of failed.htm in the data directory, which the handler serves for every request it
// refuses.
constexpr char kFailed[] = "<p>failed</p>";
// The page served when a box has no summary or a MESSAGE request names no file; it is not read
// from the installation.
constexpr char kNoData[] = "<HTML><BODY bgcolor=\"#FFFFFF\"><H1>No Data</H1></BODY></HTML>";
// The user's header page and the data directory's footer; the settings page is these two with its
// fields between them.
constexpr char kHeaderPage[] = "<form method=post>";
constexpr char kFooterPage[] = "</form>";

// Builds a throwaway installation with one user who has in, out and addressbook boxes, and runs
// each request through the bridge as the logged-in user. The bridge status of the last request is
// kept in `last`.
class UserPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is made under a mixed-case name while every request logs in and asks in
        // lower case.
        userDir = install.MakeUser("Taro", {"in", "out", "addressbook"});
        TestInstallation::Write(JoinPath(install.DataDir(), "failed.htm"), kFailed);
        TestInstallation::Write(JoinPath(install.DataDir(), "userfooter.htm"), kFooterPage);
        TestInstallation::Write(JoinPath(userDir, "userheader.htm"), kHeaderPage);
        // A decoy account file, so any request that served it would show this text; tests that
        // need a real account file overwrite it.
        TestInstallation::Write(JoinPath(userDir, "password.dat"), "must never be served");
        // Requests that find the user's lock held give up after this wait, which keeps the lock
        // tests short.
        options.lockWait = std::chrono::milliseconds(200);
    }

    std::string Box(const char* box) const { return JoinPath(userDir, box); }

    // As the web host calls it: with the logged-in user.
    FakeRequest Run(FakeRequest request) {
        // Every request is made as this login, whatever its USER field says.
        request.remoteUser = "taro";
        last = install.Run(request, [this](bridge::HandlerContext& r, int32_t& headerLength) {
            return HandleUserPages(r, headerLength, config, options);
        });
        // Checked after every request, refused ones included: the handler leaves no temporary file
        // behind.
        EXPECT_TRUE(SortedNames(install.TempDir()).empty());
        return request;
    }
    FakeRequest Get(const std::string& query) { return Run(FakeRequest::Get(query)); }

    // A refusal is still a successful bridge call: one header call with the HTML header, and the
    // failure page as the only body.
    void ExpectFailurePage(const FakeRequest& response, const std::string& what) {
        EXPECT_EQ(last, KOVAX_STATUS_SUCCESS) << what;
        EXPECT_EQ(response.headerCalls, 1) << what;
        EXPECT_EQ(response.headers, kHtmlHeader) << what;
        EXPECT_EQ(response.written, kFailed) << what;
    }

    TestInstallation install;
    SharedConfig config;
    UserPagesOptions options;
    std::string userDir;
    uint32_t last = 0;
};

TEST_F(UserPagesTest, RefusedRequestsGetTheFailurePageAlone) {
    TestInstallation::Write(JoinPath(Box("in"), "a.htm"), "page");
    // Missing or lower-case TYPE, unknown commands, boxes that are not mail boxes or climb out of
    // the user directory, missing or zero FILE, path separators of either kind, a drive prefix,
    // trailing CR LF and files that do not exist are all refused alike.
    const char* queries[] = {
        "USER=taro",
        "TYPE=USER",
        "TYPE=user&USER=taro",
        "TYPE=OTHER&USER=taro",
        "TYPE=SUMMARY&USER=taro",
        "TYPE=SUMMARY&USER=taro&BOX=addressbook",
        "TYPE=SUMMARY&USER=taro&BOX=ADDRESSBOOK",
        "TYPE=SUMMARY&USER=taro&BOX=..",
        "TYPE=SHOWATTACH&USER=taro&BOX=in",
        "TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=0",
        "TYPE=SHOWATTACH&USER=taro&FILE=a.htm",
        "TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=..%5Cpassword.dat",
        "TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=../password.dat",
        "TYPE=SHOWATTACH&USER=taro&BOX=.&FILE=password.dat",
        "TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=missing.dat",
        "TYPE=SHOWATTACH&USER=taro&BOX=nobox&FILE=a.htm",
        "TYPE=MESSAGE&USER=taro&FILE=a.htm",
        "TYPE=MESSAGE&USER=taro&BOX=addressbook&FILE=a.htm",
        "TYPE=MESSAGE&USER=taro&BOX=in&FILE=..%5Cpassword.dat",
        "TYPE=MESSAGE&USER=taro&BOX=in&FILE=c:password.dat",
        "TYPE=MESSAGE&USER=taro&BOX=in&FILE=a.htm%0D%0A",
        "TYPE=MESSAGE&USER=taro&BOX=in&FILE=missing.htm",
        "TYPE=SOURCE&USER=taro&BOX=in",
        "TYPE=SOURCE&USER=taro&FILE=a.eml",
        "TYPE=source&USER=taro&BOX=in&FILE=a.eml",
    };
    for (const char* query : queries) ExpectFailurePage(Get(query), query);

    // The method is compared exactly, so "Post" in mixed case is refused like an unknown command.
    FakeRequest mixedCase = FakeRequest::Post("TYPE=USER&USER=taro");
    mixedCase.method = "Post";
    ExpectFailurePage(Run(std::move(mixedCase)), "Post");
}

// Without its failure page the handler reports an error, and the bridge then writes its own error
// page in place of a refusal page.
TEST_F(UserPagesTest, WithoutItsFailurePageTheBridgeAnswers) {
    std::filesystem::remove(JoinPath(install.DataDir(), "failed.htm"));
    const FakeRequest response = Get("TYPE=OTHER&USER=taro");
    EXPECT_EQ(last, KOVAX_STATUS_ERROR);
    EXPECT_EQ(response.written, bridge::ErrorPage("DllFuncError"));
}

// With no account file the page is built from an empty AccountFile, the address read-only and no
// identities beyond the default.
TEST_F(UserPagesTest, SettingsPageOfAUserWithoutAccountFile) {
    std::filesystem::remove(JoinPath(userDir, "password.dat"));
    const FakeRequest response = Get("TYPE=USER&USER=taro");
    EXPECT_EQ(response.headers, kHtmlHeader);
    EXPECT_EQ(response.written, kHeaderPage + SettingsFields(AccountFile(), false) +
                                    IdentityFields(IdentityList(), "", SenderPolicy::kAdministrator, {}) +
                                    kFooterPage);
}

TEST_F(UserPagesTest, SettingsPageWithoutItsHeaderOrFooterIsTheFailurePage) {
    // Takes away the header or the footer in turn, then writes it back so the next round starts
    // from a complete installation.
    for (const std::string& part : {JoinPath(userDir, "userheader.htm"), JoinPath(install.DataDir(), "userfooter.htm")}) {
        const std::string saved = ReadWholeFile(part);
        std::filesystem::remove(part);
        ExpectFailurePage(Get("TYPE=USER&USER=taro"), part);
        TestInstallation::Write(part, saved);
    }
}

TEST_F(UserPagesTest, FolderPageComesFromThePagesDirectory) {
    // The folder page lives in the pages directory, not in the user's data directory; USER in
    // upper case still finds it.
    const std::string folders = JoinPath(UserDirectory(install.HtmlDir(), "taro"), "folders.htm");
    TestInstallation::Write(folders, "<p>folders</p>");
    const FakeRequest response = Get("TYPE=FOLDER&USER=TARO");
    EXPECT_EQ(response.headers, kHtmlHeader);
    EXPECT_EQ(response.written, "<p>folders</p>");
    std::filesystem::remove(folders);
    ExpectFailurePage(Get("TYPE=FOLDER&USER=taro"), "no folders.htm");
}

// Box names match in any case. A box without summary.htm, an unknown box and the address book all
// get the No Data page rather than a refusal.
TEST_F(UserPagesTest, SummaryOfABoxNamedInAnyCaseOrTheNoDataPage) {
    TestInstallation::Write(JoinPath(Box("in"), "summary.htm"), "<p>in box</p>");
    const struct {
        const char* box;
        const char* body;
    } cases[] = {
        {"in", "<p>in box</p>"},
        {"IN", "<p>in box</p>"},
        {"out", kNoData},          // a box without summary
        {"AddressBook", kNoData},  // not refused by its name
        {"nobox", kNoData},
    };
    for (const auto& c : cases) {
        const FakeRequest response = Get(std::string("TYPE=SUMMARY&USER=taro&BOX=") + c.box);
        EXPECT_EQ(response.headerCalls, 1) << c.box;
        EXPECT_EQ(response.headers, kHtmlHeader) << c.box;
        EXPECT_EQ(response.written, c.body) << c.box;
    }
}

// Three messages whose sender, subject and date orders all differ.
void WriteSortFixture(const std::string& box) {
    // The orders differ on purpose. By time: b (09:00), a (10:00), c (11:00). By sender: Alice
    // (b), Bob (c), Carol (a). By subject, ignoring case: Alpha (c), beta (a), gamma (b).
    const struct {
        const char* file;
        const char* from;
        const char* subject;
        const char* date;
    } messages[] = {
        {"a.eml", "Carol <c@example.jp>", "beta", "Mon, 02 Feb 2026 10:00:00 +0900"},
        {"b.eml", "Alice <a@example.jp>", "gamma", "Mon, 02 Feb 2026 09:00:00 +0900"},
        {"c.eml", "Bob <b@example.jp>", "Alpha", "Mon, 02 Feb 2026 11:00:00 +0900"},
    };
    for (const auto& m : messages) {
        // No Message-ID and no built pages, so sorted summaries are built from the .eml headers
        // alone.
        TestInstallation::Write(JoinPath(box, m.file), std::string("From: ") + m.from + "\r\nSubject: " + m.subject +
                                                           "\r\nDate: " + m.date + "\r\n\r\nbody\r\n");
    }
}

// The subjects of a summary page in the order its rows show them.
std::vector<std::string> SubjectsInOrder(const std::string& page) {
    // Each summary row links its subject with target="message"; the subject is the text from that
    // attribute up to the next tag.
    std::vector<std::string> subjects;
    for (size_t at = page.find("target=\"message\">"); at != std::string::npos;
         at = page.find("target=\"message\">", at)) {
        at += std::strlen("target=\"message\">");
        // If no '<' follows, npos - at still takes the rest of the page.
        subjects.push_back(page.substr(at, page.find('<', at) - at));
    }
    return subjects;
}

TEST_F(UserPagesTest, SummarySortedOnRequestBySenderSubjectOrDate) {
    WriteSortFixture(Box("in"));
    // The link pattern of the box builds. TTTTT becomes the box word in upper case and %s the page
    // name, so in/a.eml links as BOX=IN&amp;FILE=a.htm.
    TestInstallation::Write(JoinPath(userDir, "temp2.htm"), "/x/user?BOX=TTTTT&amp;FILE=%s");
    TestInstallation::Write(JoinPath(Box("in"), "summary.htm"), "<p>as built</p>");
    using Order = std::vector<std::string>;
    // SORT picks the key (1 sender, 2 subject, 3 date) and ORDER=1 reverses it. Without ORDER the
    // order is ascending: SORT=1 gives Alice's gamma, Bob's Alpha, Carol's beta. For dates,
    // ORDER=1 puts the newest (11:00) first.
    const struct {
        const char* query;
        Order subjects;
    } cases[] = {
        {"SORT=2&ORDER=0", Order{"Alpha", "beta", "gamma"}},
        {"SORT=2&ORDER=1", Order{"gamma", "beta", "Alpha"}},
        {"SORT=1", Order{"gamma", "Alpha", "beta"}},
        {"SORT=3&ORDER=1", Order{"Alpha", "beta", "gamma"}},
        {"SORT=3&ORDER=0", Order{"gamma", "beta", "Alpha"}},
    };
    for (const auto& c : cases) {
        const FakeRequest response = Get(std::string("TYPE=SUMMARY&USER=taro&BOX=in&") + c.query);
        EXPECT_EQ(response.headers, kHtmlHeader) << c.query;
        EXPECT_EQ(SubjectsInOrder(response.written), c.subjects) << c.query << "\n" << response.written;
        // The rows link with the box word the box builds use.
        EXPECT_NE(response.written.find("/x/user?BOX=IN&amp;FILE=a.htm"), std::string::npos) << response.written;
    }
    // A GET only reads: the box is as it was, and nothing is left behind.
    EXPECT_EQ(ReadWholeFile(JoinPath(Box("in"), "summary.htm")), "<p>as built</p>");
    // Sorting writes nothing into the box, neither a new summary nor a temporary file.
    EXPECT_EQ(SortedNames(Box("in")), (std::vector<std::string>{"a.eml", "b.eml", "c.eml", "summary.htm"}));
    // Without SORT the built summary is served exactly as it is on disk.
    EXPECT_EQ(Get("TYPE=SUMMARY&USER=taro&BOX=in").written, "<p>as built</p>");

    // SORT outside 1 to 3, ORDER outside 0 and 1, and values that are not numbers are refused
    // rather than given a default.
    for (const char* query : {"SORT=4", "SORT=0", "SORT=1&ORDER=2", "SORT=x"}) {
        ExpectFailurePage(Get(std::string("TYPE=SUMMARY&USER=taro&BOX=in&") + query), query);
    }
    std::filesystem::remove(JoinPath(userDir, "temp2.htm"));
    // A sorted summary cannot be built without the link pattern, so its absence gives the failure
    // page.
    ExpectFailurePage(Get("TYPE=SUMMARY&USER=taro&BOX=in&SORT=2"), "no temp2.htm");
}

// Sorting writes nothing of the user's, so it needs no lock and waits for none.
TEST_F(UserPagesTest, SortDoesNotWaitForTheUsersLock) {
    WriteSortFixture(Box("in"));
    TestInstallation::Write(JoinPath(userDir, "temp2.htm"), "%s");
    // The lock is held for the whole test; a request that waited for it would give up after 200 ms
    // with the failure page.
    UserLock other(userDir);
    ASSERT_TRUE(other.Held());
    EXPECT_EQ(SubjectsInOrder(Get("TYPE=SUMMARY&USER=taro&BOX=in&SORT=2").written),
              (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

// The content type comes from the file's extension or, as scan.dat shows, from its leading bytes;
// only these image types are shown inline. Any other file is a download. The header always gives
// the name as stored on disk, even when the request asked in another case.
TEST_F(UserPagesTest, AttachmentsAreImagesShownInlineOrDownloadsWithSafeNames) {
    const std::string gif = "GIF89a...";
    const struct {
        std::string onDisk, asked, content, header;
    } cases[] = {
        {"photo.JPG", "photo.JPG", "not read", "Content-Type: image/jpeg; name=\"photo.JPG\"\r\n"
                                                "Content-Disposition: inline; filename=\"photo.JPG\"\r\n\r\n"},
        {"Photo.JPG", "photo.jpg", "jpeg", "Content-Type: image/jpeg; name=\"Photo.JPG\"\r\n"
                                           "Content-Disposition: inline; filename=\"Photo.JPG\"\r\n\r\n"},
        {"scan.dat", "scan.dat", gif, "Content-Type: image/gif; name=\"scan.dat\"\r\n"
                                      "Content-Disposition: inline; filename=\"scan.dat\"\r\n\r\n"},
        {"shot.png", "shot.png", "png", "Content-Type: image/png; name=\"shot.png\"\r\n"
                                        "Content-Disposition: inline; filename=\"shot.png\"\r\n\r\n"},
        {"page.html", "page.html", "<script>", "Content-Type: application/octet-stream; name=\"page.html\"\r\n"
                                               "Content-Disposition: attachment; filename=\"page.html\"\r\n\r\n"},
        {"report.HTM", "report.htm", "<script>", "Content-Type: application/octet-stream; name=\"report.HTM\"\r\n"
                                                 "Content-Disposition: attachment; filename=\"report.HTM\"\r\n\r\n"},
        {"old.bmp", "old.bmp", "BM", "Content-Type: image/bmp; name=\"old.bmp\"\r\n"
                                     "Content-Disposition: inline; filename=\"old.bmp\"\r\n\r\n"},
        {"a\"b.svg", "a\"b.svg", "<svg/>",
         "Content-Type: application/octet-stream; name=\"a_b.svg\"\r\n"
         "Content-Disposition: attachment; filename=\"a_b.svg\"; filename*=UTF-8''a%22b.svg\r\n\r\n"},
        // A quoted "%41" some browsers would read as "A".
        {"100%41.txt", "100%41.txt", "text",
         "Content-Type: application/octet-stream; name=\"100_41.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"100_41.txt\"; filename*=UTF-8''100%2541.txt\r\n\r\n"},
        // A kanji whose second byte is a backslash, then "資料" in the name.
        {"\x95\x5C\x8E\x91\x97\xBF.xls", "\x95\x5C\x8E\x91\x97\xBF.xls", "xls",
         "Content-Type: application/octet-stream; name=\"___.xls\"\r\n"
         "Content-Disposition: attachment; filename=\"___.xls\"; "
         "filename*=UTF-8''%E8%A1%A8%E8%B3%87%E6%96%99.xls\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string path = TestInstallation::Write(JoinPath(Box("in"), c.onDisk), c.content);
        FakeRequest request = FakeRequest::Get("");
        request.query = "TYPE=SHOWATTACH&USER=taro&BOX=IN&FILE=";
        // Percent-encodes every byte, so quotes, percent signs and the backslash byte inside the
        // double-byte name reach the handler exactly.
        for (const char ch : c.asked) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
            request.query += hex;
        }
        const FakeRequest response = Run(std::move(request));
        EXPECT_EQ(response.headers, c.header);
        EXPECT_EQ(response.written, c.content);
        // Removed before the next case, because Photo.JPG and photo.JPG would otherwise both match
        // a name looked up in any case.
        std::filesystem::remove(path);
    }
}

// A stored message, the page the box build wrote for it, an attachment of that
// page, and files that only look like pages.
class BoxFilesTest : public UserPagesTest {
protected:
    // Beside a stored message (.eml with its built .htm), the box holds the files the system keeps
    // there and files that only resemble message pages.
    void SetUp() override {
        UserPagesTest::SetUp();
        TestInstallation::Write(JoinPath(Box("in"), kStored + ".eml"), "From: a\r\n\r\nbody\r\n");
        TestInstallation::Write(JoinPath(Box("in"), kStored + ".htm"), "<p>the page</p>");
        TestInstallation::Write(JoinPath(Box("in"), "summary.htm"), "<p>summary</p>");
        TestInstallation::Write(JoinPath(Box("in"), "counter.dat"), "1234");
        TestInstallation::Write(JoinPath(Box("in"), ".pop3_uids"), "records");
        TestInstallation::Write(JoinPath(Box("in"), "user.lock"), "");
        TestInstallation::Write(JoinPath(Box("in"), "notes.txt"), "<script>text</script>");
        TestInstallation::Write(JoinPath(Box("in"), "invite.htm"), "<script>attached</script>");
        // Shaped like a page, but no message is stored under its name.
        TestInstallation::Write(JoinPath(Box("in"), "20260301120000_other@x.htm"), "<script>x</script>");
        TestInstallation::Write(JoinPath(Box("addressbook"), "616E6E.dat"), "an entry");
        TestInstallation::Write(JoinPath(userDir, "counter.dat"), "1234");
    }

    // A stem shaped like the stored names: a fourteen-digit time, an underscore and an identifier.
    static inline const std::string kStored = "20260214093000_abc.1@example.jp";
};

TEST_F(BoxFilesTest, MessageServesOnlyThePageOfAStoredMessage) {
    // The box word and the extension are matched in any case.
    for (const std::string& file : {kStored + ".htm", kStored + ".HTM"}) {
        const FakeRequest page = Get("TYPE=MESSAGE&USER=taro&BOX=IN&FILE=" + file);
        EXPECT_EQ(page.headers, kHtmlHeader) << file;
        EXPECT_EQ(page.written, "<p>the page</p>") << file;
    }
    // Only a .htm whose .eml sits beside it counts as a message page. A page-shaped name without
    // its .eml, the summary, an attachment page and all other files are refused.
    for (const std::string& file : {kStored + ".eml", std::string("summary.htm"), std::string("invite.htm"),
                                    std::string("notes.txt"), std::string("counter.dat"),
                                    std::string("20260301120000_other@x.htm"), std::string(".pop3_uids")}) {
        ExpectFailurePage(Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=" + file), file);
    }
    // Without a file there is nothing to show, whatever text files the box holds.
    for (const char* query : {"TYPE=MESSAGE&USER=taro&BOX=IN", "TYPE=MESSAGE&USER=taro&BOX=IN&FILE=0"}) {
        // With no file, or the file "0", the answer is the No Data page rather than a refusal.
        const FakeRequest none = Get(query);
        EXPECT_EQ(none.headerCalls, 1) << query;
        EXPECT_EQ(none.headers, kHtmlHeader) << query;
        EXPECT_EQ(none.written, kNoData) << query;
    }
    // A page whose message is gone is not served either.
    std::filesystem::remove(JoinPath(Box("in"), kStored + ".eml"));
    // With the .eml gone, the page that is still on disk is refused.
    ExpectFailurePage(Get("TYPE=MESSAGE&USER=taro&BOX=in&FILE=" + kStored + ".htm"), "page without message");
}

// An attachment may be any file in a mail box except the stored messages and their pages, the
// summary, the counter, the lock and the uid record, in any case. Files in the address book, in
// the user directory itself, or reached by path are also refused.
TEST_F(BoxFilesTest, AttachmentsAreNeverTheFilesTheSystemKeeps) {
    const struct {
        const char* box;
        std::string file;
    } refused[] = {
        {"in", kStored + ".eml"},
        {"in", kStored + ".htm"},
        {"in", kStored + ".html"},
        {"in", "summary.htm"},
        {"in", "SUMMARY.HTM"},
        {"in", "counter.dat"},
        {"in", "user.lock"},
        {"in", ".pop3_uids"},
        {"in", "20260301120000_other@x.htm"},
        {"addressbook", "616E6E.dat"},
        {"AddressBook", "counter.dat"},
        {".", "counter.dat"},
        {"in", "../counter.dat"},
        {"in", "/etc/passwd"},
    };
    for (const auto& c : refused) {
        ExpectFailurePage(Get(std::string("TYPE=SHOWATTACH&USER=taro&BOX=") + c.box + "&FILE=" + c.file),
                          std::string(c.box) + "/" + c.file);
    }
    // A plain text file is allowed, but only as a download, so its markup is never rendered as a
    // page.
    const FakeRequest text = Get("TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=notes.txt");
    EXPECT_EQ(text.headers, "Content-Type: application/octet-stream; name=\"notes.txt\"\r\n"
                            "Content-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n");
    EXPECT_EQ(text.written, "<script>text</script>");
}

TEST_F(BoxFilesTest, SourceIsTheStoredMessageAndAlwaysADownload) {
    // The download name is the stored name with its lower-case .eml, even when the request asks
    // for .EML.
    const std::string download = "Content-Type: application/octet-stream\r\n"
                                 "Content-Disposition: attachment; filename=\"" + kStored + ".eml\"\r\n\r\n";
    for (const std::string& file : {kStored + ".eml", kStored + ".EML"}) {
        const FakeRequest source = Get("TYPE=SOURCE&USER=taro&BOX=IN&FILE=" + file);
        EXPECT_EQ(source.headers, download) << file;
        EXPECT_EQ(source.written, "From: a\r\n\r\nbody\r\n") << file;
    }
    // Shaped like a stored message, but a link to a file outside the box.
    const std::string link = JoinPath(Box("in"), "20260301120000_other@x.eml");
    // The link has a stored message's shape and even has no page beside it, so the refusal must
    // come from the link leaving the box or from the missing page.
    std::filesystem::create_symlink(JoinPath(userDir, "password.dat"), link);
    const struct {
        const char* box;
        std::string file;
    } refused[] = {
        {"in", kStored + ".htm"},
        {"in", kStored},
        {"in", "summary.htm"},
        {"in", "invite.htm"},
        {"in", "notes.txt"},
        {"in", "counter.dat"},
        {"in", "user.lock"},
        {"in", ".pop3_uids"},
        {"in", "20260301120000_other@x.eml"},
        {"in", "20260301120000_missing@x.eml"},
        {"in", "0"},
        {"in", ""},
        {"in", "../password.dat"},
        {"in", "..%2F" + kStored + ".eml"},
        {"in", "/etc/passwd"},
        {"addressbook", "616E6E.dat"},
        {"AddressBook", kStored + ".eml"},
        {".", "password.dat"},
        {"", kStored + ".eml"},
        {"nobox", kStored + ".eml"},
    };
    for (const auto& c : refused) {
        ExpectFailurePage(Get(std::string("TYPE=SOURCE&USER=taro&BOX=") + c.box + "&FILE=" + c.file),
                          std::string(c.box) + "/" + c.file);
    }
    // A message whose page is gone is no longer one MESSAGE shows, nor SOURCE.
    std::filesystem::remove(JoinPath(Box("in"), kStored + ".htm"));
    // SOURCE, like MESSAGE, needs both files, so an .eml without its page is refused.
    ExpectFailurePage(Get("TYPE=SOURCE&USER=taro&BOX=in&FILE=" + kStored + ".eml"), "message without page");
}

// Sent copies the sending program kept because the user's lock was busy.
class PendingCopiesTest : public UserPagesTest {
protected:
    // temp1 is the page pattern, with TTTTT for the box word and %s for the message file; temp2 is
    // the link pattern. Filing gives up on a busy lock after 100 ms.
    void SetUp() override {
        UserPagesTest::SetUp();
        TestInstallation::Write(JoinPath(userDir, "temp1.htm"), "<p>TTTTT page of %s</p>");
        TestInstallation::Write(JoinPath(userDir, "temp2.htm"), "/x/user?BOX=TTTTT&amp;FILE=%s");
        TestInstallation::Write(JoinPath(userDir, "temp3.htm"), "%s");
        options.pendingFilingWait = std::chrono::milliseconds(100);
    }

    void Keep(const std::string& id, const std::string& subject) {
        // The sent copy is written to the data directory, then handed over as pending; an empty
        // result means it was not kept, and `error` says why.
        const std::string message = TestInstallation::Write(
            JoinPath(install.DataDir(), "sent-" + id),
            "From: taro@example.jp\r\nDate: Mon, 14 Dec 2026 10:00:00 +0900\r\nMessage-ID: <" + id +
                "@example.jp>\r\nSubject: " + subject + "\r\n\r\nbody\r\n");
        std::string error;
        ASSERT_FALSE(KeepPendingSentCopy(userDir, message, error).empty()) << error;
    }
};

TEST_F(PendingCopiesTest, OutBoxSummaryFilesThemAndShowsThem) {
    Keep("one", "first");
    // Another box's summary leaves them waiting.
    Get("TYPE=SUMMARY&USER=taro&BOX=IN");
    EXPECT_TRUE(HasPendingSentCopies(userDir));

    // While another update holds the lock, the box is shown as it is.
    {
        UserLock other(userDir);
        ASSERT_TRUE(other.Held());
        // The out box has no summary yet, so with filing put off it shows the No Data page.
        EXPECT_EQ(Get("TYPE=SUMMARY&USER=taro&BOX=OUT").written, kNoData);
        EXPECT_TRUE(HasPendingSentCopies(userDir));
    }

    const FakeRequest summary = Get("TYPE=SUMMARY&USER=taro&BOX=OUT");
    EXPECT_EQ(summary.headers, kHtmlHeader);
    // The stored name comes from the Date header as written, 14 Dec 2026 10:00:00 +0900 giving
    // 20261214100000, followed by the Message-ID without angle brackets.
    EXPECT_NE(summary.written.find("/x/user?BOX=OUT&amp;FILE=20261214100000_one@example.jp.htm"), std::string::npos)
        << summary.written;
    EXPECT_EQ(SubjectsInOrder(summary.written), std::vector<std::string>{"first"});
    // Filing empties the queue.
    EXPECT_FALSE(HasPendingSentCopies(userDir));
    // Its page is built as the sending program builds it, with the out box's word.
    EXPECT_NE(ReadWholeFile(JoinPath(Box("out"), "20261214100000_one@example.jp.htm"))
                  .find("<p>OUT page of 20261214100000_one@example.jp.eml</p>"),
              std::string::npos);

    // A sorted summary of the out box files them first as well.
    Keep("two", "second");
    // Sorting reads the box after filing, so the copy kept just before is already in the order.
    EXPECT_EQ(SubjectsInOrder(Get("TYPE=SUMMARY&USER=taro&BOX=out&SORT=2&ORDER=0").written),
              (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(HasPendingSentCopies(userDir));
}

class SaveUserTest : public UserPagesTest {
protected:
    void SetUp() override {
        UserPagesTest::SetUp();
        // The quota and the two stored passwords are values the form never sends; `before` keeps
        // the raw file so tests can compare byte for byte.
        AccountFile account;
        account.SetQuotaMegabytes(25);
        account.SetEmail("old@example.jp");
        account.SetRecord(1, {false, "old.example.jp", "taro", "stored-one"});
        account.SetRecord(2, {true, "pop2.example.jp", "hanako", "stored-two"});
        ASSERT_TRUE(WriteAccountFile(userDir, account));
        before = ReadWholeFile(JoinPath(userDir, "password.dat"));
    }

    // Posts to SAVEUSER; the body carries the command, so the handler reads it from the POST data.
    FakeRequest Save(const std::string& body) { return Run(FakeRequest::Post("TYPE=SAVEUSER&USER=taro&" + body)); }

    // Appends to the configuration file, which is read again for later requests, so the change
    // takes effect for the rest of the test.
    static void LetUsersSetTheirAddress() {
        std::ofstream(JoinPath(ConfigDirectory(), "KOVAX.INI"), std::ios::app)
            << "[SENDER]\r\nUSER_MAY_SET_ADDRESS=yes\r\n";
    }

    std::string before;
};

TEST_F(SaveUserTest, StoresTheFormKeepingEmptyPasswordsAndTheLayout) {
    LetUsersSetTheirAddress();
    // Account 01 sends an empty password and keeps its stored one, account 02 sends a new one, and
    // account 03 sends all fields empty and stays unused.
    const FakeRequest response =
        Save("EMAIL=taro%40example.jp&POP301=pop.example.jp&POP3USER01=taro&POP3PASSWORD01=&POP3DELETE01=1"
             "&POP302=pop2.example.jp&POP3USER02=hanako&POP3PASSWORD02=fresh&POP3DELETE02=0"
             "&POP303=&POP3USER03=&POP3PASSWORD03=&POP3DELETE03=0");
    EXPECT_EQ(response.headers, kHtmlHeader);
    // The answer is the settings page again, headed by the saved notice and showing the values
    // just stored, but no password, old or new.
    EXPECT_TRUE(response.written.starts_with(std::string(kHeaderPage) + "<p>\r\nSaved.<p>\r\n"));
    EXPECT_NE(response.written.find("VALUE=\"pop.example.jp\""), std::string::npos);
    EXPECT_EQ(response.written.find("stored-one"), std::string::npos);
    EXPECT_EQ(response.written.find("fresh"), std::string::npos);

    const std::string path = JoinPath(userDir, "password.dat");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The account file holds passwords, so it is written readable by its owner only, and it keeps
    // its fixed size.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 5824);
    const AccountFile saved = ReadAccountFile(userDir);
    EXPECT_EQ(saved.QuotaMegabytes(), 25u);
    EXPECT_EQ(saved.Email(), "taro@example.jp");
    const Pop3Account first = saved.Record(1), second = saved.Record(2);
    EXPECT_EQ(first.server, "pop.example.jp");
    EXPECT_EQ(first.password, "stored-one");
    EXPECT_TRUE(first.deleteAfterRetrieval);
    EXPECT_EQ(second.password, "fresh");
    EXPECT_FALSE(second.deleteAfterRetrieval);
    // Byte for byte the old file but for the fields the form changed.
    std::string expected = before;
    AccountFile edited;
    // The expected file is rebuilt from the old bytes with only the setters for the fields the
    // form changed, so any other byte that moved would fail the comparison.
    std::copy(before.begin(), before.end(), edited.Bytes().begin());
    edited.SetEmail("taro@example.jp");
    edited.SetRecord(1, {true, "pop.example.jp", "taro", "stored-one"});
    edited.SetRecord(2, {false, "pop2.example.jp", "hanako", "fresh"});
    EXPECT_EQ(ReadWholeFile(path), std::string(edited.Bytes().begin(), edited.Bytes().end()));
}

TEST_F(SaveUserTest, ABadFieldIsNamedAndNothingIsStored) {
    const FakeRequest response = Save("EMAIL=taro%40example.jp&POP301=pop.example.jp&POP3USER01=ta%20ro");
    EXPECT_EQ(response.headers, kHtmlHeader);
    // The refusal names the field, the page shows the stored values rather than the rejected form,
    // and the file is untouched.
    EXPECT_NE(response.written.find("Not saved: POP3 Server UserName(01)"), std::string::npos);
    EXPECT_NE(response.written.find("VALUE=\"old.example.jp\""), std::string::npos);
    EXPECT_EQ(ReadWholeFile(JoinPath(userDir, "password.dat")), before);
}

// A link (a GET) never saves: the bridge answers 405 and the file stays.
TEST_F(SaveUserTest, SavesOnlyFromAPost) {
    // A GET carrying the same fields is refused by the bridge with 405 before anything is written.
    const FakeRequest response = Get("TYPE=SAVEUSER&USER=taro&EMAIL=new%40example.jp&POP301=evil.example");
    EXPECT_EQ(last, KOVAX_STATUS_ERROR);
    EXPECT_EQ(response.statusCode, 405u);
    EXPECT_EQ(ReadWholeFile(JoinPath(userDir, "password.dat")), before);
}

// The address is the administrator's unless KOVAX.INI lets users set it.
TEST_F(SaveUserTest, TheAddressChangesOnlyWhereUsersMaySetIt) {
    const std::string form = "EMAIL=new%40example.jp&POP301=pop.example.jp&POP3USER01=taro";
    const FakeRequest shown = Get("TYPE=USER&USER=taro");
    // Without the setting the page shows the address read-only and has no EMAIL field.
    EXPECT_EQ(shown.written.find("NAME=\"EMAIL\""), std::string::npos);
    EXPECT_NE(shown.written.find("READONLY VALUE=\"old@example.jp\""), std::string::npos);
    const FakeRequest saved = Save(form);
    // A form that still sends EMAIL is saved, but its address is ignored while its other fields
    // are stored.
    EXPECT_NE(saved.written.find("Saved."), std::string::npos);
    EXPECT_EQ(ReadAccountFile(userDir).Email(), "old@example.jp");
    EXPECT_EQ(ReadAccountFile(userDir).Record(1).server, "pop.example.jp");

    LetUsersSetTheirAddress();
    // With the setting the address is an editable field, and saving the same form now changes it.
    EXPECT_NE(Get("TYPE=USER&USER=taro").written.find("NAME=\"EMAIL\" SIZE=60 VALUE=\"old@example.jp\""),
              std::string::npos);
    Save(form);
    EXPECT_EQ(ReadAccountFile(userDir).Email(), "new@example.jp");
}

class SmtpLoginTest : public SaveUserTest {
protected:
    void SetUp() override {
        SaveUserTest::SetUp();
        // The outgoing server section appears only where the configuration sends with a login.
        std::ofstream(JoinPath(ConfigDirectory(), "KOVAX.INI"), std::ios::app) << "[SMTP]\r\nAUTH=plain\r\n";
    }
    std::optional<SmtpCredentials> Stored() const { return ReadSmtpCredentials(userDir); }
};

// The section shows only where the installation sends with a login, and never the password.
TEST_F(SmtpLoginTest, SectionShowsTheUserNameOnly) {
    ASSERT_TRUE(WriteSmtpCredentials(userDir, {"taro<b>@example.jp", "smtp-secret"}));
    const FakeRequest shown = Get("TYPE=USER&USER=taro");
    // The user name is shown escaped and the password field always empty; the stored password
    // never appears.
    EXPECT_NE(shown.written.find("NAME=\"SMTPUSER\" SIZE=60 AUTOCOMPLETE=\"off\" VALUE=\"taro&lt;b&gt;@example.jp\""),
              std::string::npos)
        << shown.written;
    EXPECT_NE(shown.written.find("NAME=\"SMTPPASSWORD\" SIZE=60 AUTOCOMPLETE=\"new-password\" VALUE=\"\""),
              std::string::npos);
    EXPECT_EQ(shown.written.find("smtp-secret"), std::string::npos);

    // The configuration is replaced, not appended to, so no login is asked for and the section
    // disappears.
    std::ofstream(JoinPath(ConfigDirectory(), "KOVAX.INI"), std::ios::trunc) << "[SMTP]\r\nAUTH=none\r\n";
    EXPECT_EQ(Get("TYPE=USER&USER=taro").written.find("SMTPUSER"), std::string::npos);
}

TEST_F(SmtpLoginTest, SavedWithThePageKeepingAnEmptyPassword) {
    // In form encoding %26 is '&' and '+' is a space, so the stored password is "p&ss word".
    FakeRequest saved = Save("POP301=old.example.jp&POP3USER01=taro&SMTPUSER=taro%40example.jp&SMTPPASSWORD=p%26ss+word");
    EXPECT_NE(saved.written.find("Saved."), std::string::npos) << saved.written;
    EXPECT_EQ(saved.written.find("p&ss word"), std::string::npos);
    ASSERT_TRUE(Stored());
    EXPECT_EQ(Stored()->user, "taro@example.jp");
    EXPECT_EQ(Stored()->password, "p&ss word");
    struct stat st {};
    ASSERT_EQ(::stat(JoinPath(userDir, kSmtpCredentialsName).c_str(), &st), 0);
    // The login file holds a password, so it is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The page comes back with an empty password field: saving it changes only the user name.
    Save("POP301=old.example.jp&SMTPUSER=taro2%40example.jp&SMTPPASSWORD=");
    // An empty password keeps the stored one, while the user name is replaced.
    EXPECT_EQ(Stored()->user, "taro2@example.jp");
    EXPECT_EQ(Stored()->password, "p&ss word");
    // An empty user name removes the login.
    Save("POP301=old.example.jp&SMTPUSER=&SMTPPASSWORD=");
    // An empty user name removes the file altogether rather than storing empty values.
    EXPECT_FALSE(Stored());
    EXPECT_FALSE(std::filesystem::exists(JoinPath(userDir, kSmtpCredentialsName)));
}

TEST_F(SmtpLoginTest, RefusedFieldsSaveNothing) {
    ASSERT_TRUE(WriteSmtpCredentials(userDir, {"taro", "kept"}));
    // One byte over the limit, for both the user name and the password.
    const std::string longest(kMaxSmtpCredential + 1, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SMTPUSER=a%0D%0AMAIL+FROM&SMTPPASSWORD=x", "UserName"},
        {"SMTPUSER=" + longest + "&SMTPPASSWORD=x", "UserName"},
        {"SMTPUSER=taro&SMTPPASSWORD=a%0Ab", "Password"},
        {"SMTPUSER=taro&SMTPPASSWORD=" + longest, "Password"},
    };
    for (const auto& [form, field] : cases) {
        // Each refused form also changes account 01's server, to show that the account file is
        // left untouched as well.
        const FakeRequest refused = Save("POP301=changed.example.jp&" + form);
        EXPECT_NE(refused.written.find("Not saved: Outgoing Mail Server " + field), std::string::npos)
            << form << refused.written;
        EXPECT_EQ(ReadWholeFile(JoinPath(userDir, "password.dat")), before) << form;
        EXPECT_EQ(Stored()->password, "kept") << form;
    }
    RemoveSmtpCredentials(userDir);
    // An empty password keeps only a password already stored; with none stored, a user name alone
    // is refused.
    const FakeRequest noPassword = Save("POP301=old.example.jp&SMTPUSER=taro&SMTPPASSWORD=");
    EXPECT_NE(noPassword.written.find("Password is needed"), std::string::npos);
    EXPECT_FALSE(Stored());
    // A link never saves.
    Get("TYPE=SAVEUSER&USER=taro&SMTPUSER=evil&SMTPPASSWORD=evil");
    EXPECT_EQ(last, KOVAX_STATUS_ERROR);
    EXPECT_FALSE(Stored());
}

TEST_F(SaveUserTest, WaitsForTheUsersLockAndGivesUpWithTheFailurePage) {
    // Holding the lock for the whole request makes the save wait out lockWait and then give up
    // without writing.
    UserLock other(userDir);
    ASSERT_TRUE(other.Held());
    ExpectFailurePage(Save("EMAIL=new%40example.jp"), "lock held");
    EXPECT_EQ(ReadWholeFile(JoinPath(userDir, "password.dat")), before);
}

// The identities section of the settings: the old address's identity signed,
// the sales desk the administrator gave, and one whose address was taken back.
class IdentitySettingsTest : public SaveUserTest {
protected:
    void SetUp() override {
        SaveUserTest::SetUp();
        // A new list's identity 0 is the default one: it has no address of its own, and its
        // signature is set here.
        IdentityList list;
        list.identities[0].signature = "Taro";
        // Add returns the new identity's id; the grants below cover sales but not old-sales, so
        // that identity counts as taken back.
        sales = list.Add("sales@example.jp", "Sales <Desk>", "Sales\n03-0000");
        revoked = list.Add("old-sales@example.jp", "Old", "");
        ASSERT_TRUE(WriteIdentities(userDir, list));
        ASSERT_TRUE(WriteSenderGrants(userDir, {"sales@example.jp", "help@example.jp"}));
        stored = ReadWholeFile(JoinPath(userDir, kIdentitiesFileName));
    }
    // The section as the page sends it back, unchanged, plus `extra`.
    std::string Form(const std::string& extra, const std::string& own = "IDNAME0=&IDSIG0=Taro") const {
        // IDSECTION marks that the form held the section, and each IDKNOWN lists an id the page
        // showed. The taken-back identity's signature comes last, so `extra` becomes its value.
        return "IDSECTION=1&IDKNOWN0=1&" + own + "&IDKNOWN" + std::to_string(sales) +
               "=1&IDNAME" + std::to_string(sales) + "=Sales+%3CDesk%3E&IDSIG" + std::to_string(sales) +
               "=Sales%0D%0A03-0000&IDKNOWN" + std::to_string(revoked) + "=1&IDNAME" + std::to_string(revoked) +
               "=Old&IDSIG" + std::to_string(revoked) + "=" + extra;
    }
    uint32_t sales = 0;
    uint32_t revoked = 0;
    std::string stored;
};

TEST_F(IdentitySettingsTest, PageShowsEveryIdentityEscapedAndOffersOnlyGrantedAddresses) {
    const std::string page = Get("TYPE=USER&USER=taro").written;
    // The default identity is shown under the address from the account file.
    EXPECT_NE(page.find("<legend>old@example.jp (default)</legend>"), std::string::npos) << page;
    EXPECT_NE(page.find("NAME=\"IDNAME" + std::to_string(sales) + "\" SIZE=60 VALUE=\"Sales &lt;Desk&gt;\""),
              std::string::npos)
        << page;
    // The textarea starts with a newline after its opening tag, and the stored line breaks are
    // kept.
    EXPECT_NE(page.find("ROWS=4 COLS=60>\nSales\n03-0000</TEXTAREA>"), std::string::npos);
    EXPECT_NE(page.find("<legend>old-sales@example.jp (not allowed: cannot send)</legend>"), std::string::npos);
    EXPECT_NE(page.find("<SELECT NAME=\"IDNEWADDR\">"), std::string::npos);
    // New identities may only use granted addresses, offered as a list.
    EXPECT_NE(page.find("<OPTION VALUE=\"help@example.jp\">"), std::string::npos);
    // The default identity has no remove box.
    EXPECT_EQ(page.find("NAME=\"IDREMOVE0\""), std::string::npos);
    // The section sits inside the settings form, before the footer closes it.
    EXPECT_LT(page.find("IDSECTION"), page.find(kFooterPage));

    LetUsersSetTheirAddress();
    const std::string open = Get("TYPE=USER&USER=taro").written;
    // Where users set their address, the list becomes a free text field and no identity is marked
    // as not allowed.
    EXPECT_NE(open.find("<INPUT TYPE=\"TEXT\" NAME=\"IDNEWADDR\""), std::string::npos);
    EXPECT_EQ(open.find("not allowed"), std::string::npos);
}

TEST_F(IdentitySettingsTest, SavingEditsAddsAndRemoves) {
    const std::string removeRevoked = "&IDREMOVE" + std::to_string(revoked) + "=1";
    // The name arrives as percent-encoded UTF-8 and is stored in Shift-JIS. The signature's CR LF
    // become LF and its trailing blank lines are dropped.
    const FakeRequest response =
        Save(Form("", "IDNAME0=%E6%9D%B1&IDSIG0=Taro%0D%0AYamada%0D%0A%0D%0A") + removeRevoked +
             "&IDNEWADDR=help%40example.jp&IDNAMENEW=Help&IDSIGNEW=Help+desk");
    EXPECT_NE(response.written.find("Saved."), std::string::npos) << response.written;
    const IdentityList list = ReadIdentities(userDir);
    // The taken-back identity was removed and one was added, leaving three.
    ASSERT_EQ(list.identities.size(), 3u);
    EXPECT_EQ(list.identities[0], (Identity{0, "", "\x93\x8c", "Taro\nYamada"}));  // "東" in Shift-JIS
    EXPECT_EQ(list.identities[1], (Identity{sales, "sales@example.jp", "Sales <Desk>", "Sales\n03-0000"}));
    EXPECT_EQ(list.identities[2].address, "help@example.jp");
    EXPECT_EQ(list.identities[2].name, "Help");
    // The new identity gets an id above every id used so far, so a removed identity's id is not
    // given again.
    EXPECT_GT(list.identities[2].id, revoked);
}

// A form without the section (an older page) and identities the page did not
// show (added meanwhile) keep what they have.
TEST_F(IdentitySettingsTest, WhatTheFormDidNotShowStays) {
    // A form without IDSECTION leaves the identities file byte for byte as it was.
    Save("POP301=pop.example.jp&POP3USER01=taro");
    EXPECT_EQ(ReadWholeFile(JoinPath(userDir, kIdentitiesFileName)), stored);
    // Only identity 0 is listed as shown, so the others are not taken as removed, and they keep
    // their values.
    Save("IDSECTION=1&IDKNOWN0=1&IDNAME0=Me&IDSIG0=");
    const IdentityList list = ReadIdentities(userDir);
    EXPECT_EQ(list.identities[0], (Identity{0, "", "Me", ""}));
    EXPECT_EQ(list.Find(sales)->name, "Sales <Desk>");
    EXPECT_EQ(list.Find(revoked)->name, "Old");
}

// Whatever the form holds that cannot be kept, nothing of it is stored: not the
// identities, not the accounts.
TEST_F(IdentitySettingsTest, RefusedIdentitiesStoreNothing) {
    struct Case {
        const char* what;
        std::string form;
        std::string reason;
    };
    const Case cases[] = {
        {"another user's address", Form("") + "&IDNEWADDR=jiro%40kovax.test", "you may not send from jiro@kovax.test"},
        {"no plain address", Form("") + "&IDNEWADDR=x%40y.jp%3E%0D%0ABcc%3A+z%40w.jp", "the new identity's address is not a plain address"},
        {"CR LF in a display name", Form("", "IDNAME0=Taro%0D%0ABcc%3A+victim%40example.jp&IDSIG0="),
         "the display name of your address must be one line"},
        {"CR LF in a new name", Form("") + "&IDNEWADDR=help%40example.jp&IDNAMENEW=a%0Ab",
         "the display name of help@example.jp must be one line"},
        {"control in a signature", Form("%7F"), "the signature of old-sales@example.jp must not hold control"},
        {"huge signature", Form(std::string(kMaxSignature + 1, 'x')),
         "the signature of old-sales@example.jp is longer than"},
        {"a new identity without address", Form("") + "&IDNAMENEW=Nobody", "the new identity needs an address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case also changes account 01's server, to show that a refused identity stops the
        // account file from being written too.
        const FakeRequest response = Save("POP301=changed.example.jp&POP3USER01=taro&" + c.form);
        EXPECT_NE(response.written.find("Not saved: " + c.reason), std::string::npos) << response.written;
        EXPECT_EQ(response.written.find("\r\nBcc"), std::string::npos);
        EXPECT_EQ(ReadWholeFile(JoinPath(userDir, kIdentitiesFileName)), stored);
        EXPECT_EQ(ReadWholeFile(JoinPath(userDir, "password.dat")), before);
    }
    // Where users choose their addresses, the same address is theirs to add.
    LetUsersSetTheirAddress();
    // The address refused above is accepted once users may choose their addresses.
    EXPECT_NE(Save(Form("") + "&IDNEWADDR=jiro%40kovax.test").written.find("Saved."), std::string::npos);
    EXPECT_EQ(ReadIdentities(userDir).identities.back().address, "jiro@kovax.test");
}

TEST_F(IdentitySettingsTest, NoMoreThanTheLimit) {
    LetUsersSetTheirAddress();
    IdentityList full;
    // Fills the list to the limit on top of the default identity, so it holds kMaxIdentities + 1
    // entries.
    for (size_t i = 0; i < kMaxIdentities; ++i) full.Add("a" + std::to_string(i) + "@example.jp", "", "");
    ASSERT_TRUE(WriteIdentities(userDir, full));
    // One more new identity is refused, and the list on disk keeps its size.
    const FakeRequest response = Save("IDSECTION=1&IDNEWADDR=one-more%40example.jp");
    EXPECT_NE(response.written.find("Not saved: you have 20 identities"), std::string::npos) << response.written;
    EXPECT_EQ(ReadIdentities(userDir).identities.size(), kMaxIdentities + 1);
}

// A link never changes an identity: the bridge answers 405.
TEST_F(IdentitySettingsTest, ChangesOnlyFromAPost) {
    const FakeRequest response =
        Get("TYPE=SAVEUSER&USER=taro&" + Form("") + "&IDREMOVE" + std::to_string(sales) + "=1&IDNEWADDR=help%40example.jp");
    EXPECT_EQ(response.statusCode, 405u);
    EXPECT_EQ(ReadWholeFile(JoinPath(userDir, kIdentitiesFileName)), stored);
}

// The settings page uses PATH as last read; box commands read it anew, and the
// pages directory is read once.
TEST_F(UserPagesTest, ConfigurationValuesAreKeptAsTheCommandsNeedThem) {
    // The pages directory is fixed at the first request, so folder pages keep coming from the
    // first installation.
    TestInstallation::Write(JoinPath(UserDirectory(install.HtmlDir(), "taro"), "folders.htm"), "first");
    EXPECT_EQ(Get("TYPE=FOLDER&USER=taro").written, "first");
    EXPECT_EQ(Get("TYPE=USER&USER=taro").headers, kHtmlHeader);

    // Another installation's configuration takes over.
    TestInstallation other;
    // Making another installation switches the configuration the handler reads from then on.
    const std::string otherUser = other.MakeUser("taro", {"in"});
    TestInstallation::Write(JoinPath(otherUser, "in/summary.htm"), "other box");
    TestInstallation::Write(JoinPath(UserDirectory(other.HtmlDir(), "taro"), "folders.htm"), "second");
    TestInstallation::Write(JoinPath(other.DataDir(), "userfooter.htm"), "other footer");
    TestInstallation::Write(JoinPath(otherUser, "userheader.htm"), "other header");

    const FakeRequest settings = Get("TYPE=USER&USER=taro");
    // The settings page still uses the PATH it last read, so it ends with the first installation's
    // footer.
    EXPECT_TRUE(settings.written.ends_with(kFooterPage));  // PATH as last read
    EXPECT_EQ(Get("TYPE=FOLDER&USER=taro").written, "first");
    // A box command reads PATH again and finds the other installation's box.
    EXPECT_EQ(Get("TYPE=SUMMARY&USER=taro&BOX=in").written, "other box");
    // The summary read PATH anew; the settings page now uses that.
    EXPECT_TRUE(Get("TYPE=USER&USER=taro").written.ends_with("other footer"));
}

}  // namespace
}  // namespace kovax::userpages
