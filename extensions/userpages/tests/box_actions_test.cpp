// The boxes kept in order from the pages: checked rows deleted, moved,
// restored and marked at once, the trash emptied behind its confirmation,
// folders made, renamed and removed; each through the bridge against a
// throwaway installation with the real library and message index, and each
// attacked with what a hostile page or user could post.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/extension_abi.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/userpages/box_actions.h"
#include "extensions/userpages/list_page.h"
#include "extensions/userpages/tests/user_pages_fixture.h"
#include "platform/file_name.h"

namespace kovax::userpages {
namespace {

// Pages as plain lines, so a test reads what they say.
constexpr char kListTemplate[] =
    "{{DISPLAYNAME}} total={{TOTAL}} failed={{FAILED}} none={{NONE_CHECKED}} days={{TRASHDAYS}} "
    "move={{MOVE_OPTIONS}}\n"
    "<!--row-->\n"
    "{{SUBJECT}}|{{STATE}}|{{STORED}}\n"
    "<!--/row-->\n";
// One line per box. The section between {{?TRASH}} and {{/TRASH}} shows only in the trash's row,
// as the expected pane below depends on.
constexpr char kBoxesTemplate[] =
    "<!--row-->\n{{BOXNAME}}={{DISPLAYNAME}} {{UNREADCOUNT}}/{{TOTAL}}{{?TRASH}} emptiable{{/TRASH}}\n<!--/row-->\n";
// The head line names the box, the file and the subject; each row is one box the message can move
// to.
constexpr char kMoveTemplate[] = "{{DISPLAYNAME}}|{{FILE}}|{{SUBJECT}}\n<!--row-->\n{{TO}}={{NAME}}\n<!--/row-->\n";
constexpr char kEmptyTrashTemplate[] = "trash={{TOTAL}} empty={{EMPTY}}";
// Every word the folder page can show as a notice. FolderTemplate turns each into its own
// conditional section.
constexpr const char* kNoticeWords[] = {"created", "renamed", "removed", "badname", "exists",
                                        "reserved", "notempty", "missing", "failed", "busy"};

// 仕事 and 旅行 2026 as a Shift-JIS form sends them, and in Shift-JIS.
constexpr char kWorkForm[] = "%8Ed%8E%96";
// The form texts spell the same bytes as the plain strings; a byte that is printable ASCII is sent
// as itself rather than percent-encoded.
constexpr char kWorkSjis[] = "\x8e\x64\x8e\x96";
constexpr char kTripForm[] = "%97%B7%8Ds%202026";
constexpr char kTripSjis[] = "\x97\xb7\x8d\x73\x20\x32\x30\x32\x36";
// ゴミ箱, 受信箱.
constexpr char kTrashSjis[] = "\x83\x53\x83\x7e\x94\xa0";
constexpr char kInSjis[] = "\x8e\xf3\x90\x4d\x94\xa0";

// Upper-cases each word by shifting its letters, which works only because every notice word is
// lowercase ASCII. "busy" becomes "{{?N_BUSY}}busy{{/N_BUSY}}", so the line shows only the words
// whose flags are set.
std::string FolderTemplate() {
    std::string text = "notice=";
    for (const char* word : kNoticeWords) {
        std::string upper = word;
        for (char& c : upper) c = char(c - 'a' + 'A');
        text += "{{?N_" + upper + "}}" + word + "{{/N_" + upper + "}}";
    }
    return text + " count={{FOLDERCOUNT}}\n<!--row-->\n{{BOX}}={{NAME}} {{TOTAL}}\n<!--/row-->\n";
}

std::string Stem(int i) {
    char stem[64];
    std::snprintf(stem, sizeof stem, "202612%02d090000_m%03d@example.jp", 1 + i % 28, i);
    return stem;
}
std::string Eml(int i) { return Stem(i) + ".eml"; }

class BoxActionsTest : public UserPagesFixture {
protected:
    void SetUp() override {
        // Taro is the user the requests act for. Jiro's directory is there so that reaching into
        // another user's box can be tried.
        userDir = install.MakeUser("Taro", {"in", "out", "addressbook"});
        otherDir = install.MakeUser("Jiro", {"in"});
        TestInstallation::Write(JoinPath(userDir, "list.htm"), kListTemplate);
        TestInstallation::Write(JoinPath(userDir, "boxes.htm"), kBoxesTemplate);
        TestInstallation::Write(JoinPath(userDir, "moveto.htm"), kMoveTemplate);
        TestInstallation::Write(JoinPath(userDir, "emptytrash.htm"), kEmptyTrashTemplate);
        TestInstallation::Write(JoinPath(userDir, "folderedit.htm"), FolderTemplate());
        // A file of the user directory that no request may move or remove; each hostile case
        // checks that it is still there.
        TestInstallation::Write(JoinPath(userDir, "password.dat"), "must never move");
        // Short waits make the cases that hold the user's lock fail quickly.
        options.lockWait = std::chrono::milliseconds(200);
        options.markSeenWait = std::chrono::milliseconds(200);
    }

    // Each message is stored as its .eml file plus a page with the same stem. Day and Message-ID
    // follow the number the same way Stem does.
    void Store(int i, const char* box = "in", const std::string& dir = {}) {
        const std::string boxDir = JoinPath(dir.empty() ? userDir : dir, box);
        std::filesystem::create_directories(boxDir);
        std::ostringstream text;
        text << "From: Sender <s" << i << "@example.jp>\r\nTo: taro@example.jp\r\nSubject: s" << i
             << "\r\nDate: " << 1 + i % 28 << " Dec 2026 09:00:00 +0900\r\nMessage-ID: <m" << i
             << "@example.jp>\r\n\r\nbody " << i << "\r\n";
        TestInstallation::Write(JoinPath(boxDir, Eml(i)), text.str());
        TestInstallation::Write(JoinPath(boxDir, Stem(i) + ".htm"), "<p>s" + std::to_string(i) + "</p>");
    }

    // The stored messages of a box, by name.
    std::vector<std::string> Messages(const std::string& box, const std::string& dir = {}) const {
        std::vector<std::string> names;
        std::error_code ignored;
        // With the error code, a box without a directory yields an empty list instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(JoinPath(dir.empty() ? userDir : dir, box), ignored)) {
            const std::string name = entry.path().filename().string();
            // Only .eml files count, so a message's page does not count as a second message.
            if (name.ends_with(".eml")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The list page's first line and its rows (subject|state|stored name).
    std::vector<std::string> List(const std::string& box, std::string* head = nullptr) {
        // Rows start with their subject s0, s1, and so on. For fewer than ten messages, sorting
        // puts s<i> at index i.
        const FakeRequest response = Get("TYPE=LIST&USER=taro&BOX=" + box);
        std::istringstream in(response.written);
        std::string line;
        std::getline(in, line);
        if (head) *head = line;
        std::vector<std::string> rows;
        while (std::getline(in, line)) rows.push_back(line);
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    static std::string Files(std::initializer_list<int> numbers) {
        std::string out;
        for (const int i : numbers) out += "&FILE=" + Eml(i);
        return out;
    }

    // A folder made through the page; its directory name.
    std::string MakeFolder(const std::string& formName) {
        // Folder directories begin with "f". The set of folders already seen lets the next call
        // pick out the directory it just made.
        const FakeRequest made = Post("TYPE=FOLDERCREATE&USER=taro&NAME=" + formName);
        EXPECT_EQ(made.redirect, "user?TYPE=FOLDERS&USER=taro&NOTICE=created");
        for (const auto& entry : std::filesystem::directory_iterator(userDir)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && name.starts_with("f") && !folders.count(name)) {
                folders.insert(name);
                return name;
            }
        }
        ADD_FAILURE() << "no folder made for " << formName;
        return {};
    }

    std::string otherDir;
    std::set<std::string> folders;
};

// The four actions run one after another on the same messages, so their states build up. For
// example, unread keeps the flag that flag set.
TEST_F(BoxActionsTest, CheckedRowsAreMarkedAtOnceAndTheListComesBack) {
    for (int i = 0; i < 4; ++i) Store(i);
    // The list's paging, sort and thread fields sent with a post come back unchanged in the
    // redirect.
    const std::string back = "&PAGE=2&SORT=subject&ORDER=desc&THREADS=1";
    const std::string list = "user?TYPE=LIST&USER=taro&BOX=in&PAGE=2&SORT=subject&ORDER=desc&THREADS=1";
    struct Case {
        const char* action;
        std::vector<std::string> states;  // of s0..s3 afterwards
    } cases[] = {
        {"read", {"read", "read", "unread", "unread"}},
        {"flag", {"read flagged", "read flagged", "unread", "unread"}},
        {"unread", {"unread flagged", "unread flagged", "unread", "unread"}},
        {"unflag", {"unread", "unread", "unread", "unread"}},
    };
    for (const Case& c : cases) {
        // The page's own name stands for its message as well as the stored one.
        const FakeRequest done =
            Post(std::string("TYPE=BULK&USER=taro&BOX=IN&ACTION=") + c.action + "&FILE=" + Stem(0) + ".htm" +
                 Files({1}) + back);
        // BOX=IN still leads back to the list of "in".
        EXPECT_EQ(done.redirect, list) << c.action;
        const std::vector<std::string> rows = List("in");
        ASSERT_EQ(rows.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[i], "s" + std::to_string(i) + "|" + c.states[i] + "|" + Eml(i)) << c.action;
        }
    }
    // A row gone meanwhile fails alone, and the list says how many failed.
    const FakeRequest partly = Post("TYPE=BULK&USER=taro&BOX=in&ACTION=read&FILE=20261201090000_gone@example.jp.eml" +
                                    Files({2}));
    // Without paging fields, the redirect falls back to page 1, date order, descending and no
    // threads.
    EXPECT_EQ(partly.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0&FAILED=1");
    EXPECT_EQ(List("in")[2], "s2|read|" + Eml(2));
    std::string head;
    // FAILED is taken from the list's own URL and shown on its page.
    List("in&FAILED=3", &head);
    EXPECT_NE(head.find(" failed=3 "), std::string::npos) << head;
    // Nothing checked: nothing done, and the list says so.
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=read").redirect,
              "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0&NOTICE=none");
    // NOTICE=none sets the template's NONE_CHECKED flag.
    List("in&NOTICE=none", &head);
    EXPECT_NE(head.find(" none=1 "), std::string::npos) << head;
}

TEST_F(BoxActionsTest, DeleteMovesToTheTrashAndRestoreBringsBack) {
    for (int i = 0; i < 5; ++i) Store(i);
    // s1 is flagged before the delete, to show that its marks go with it into the trash.
    Post("TYPE=BULK&USER=taro&BOX=in&ACTION=flag" + Files({1}));
    const FakeRequest deleted = Post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + Files({0, 1, 2}));
    EXPECT_EQ(deleted.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_EQ(Messages("in"), (std::vector<std::string>{Eml(3), Eml(4)}));
    ASSERT_EQ(Messages("trash").size(), 3u);
    std::string head;
    const std::vector<std::string> trash = List("trash", &head);
    // The head line begins with the box's display name in Shift-JIS.
    EXPECT_EQ(head.substr(0, head.find(' ')), kTrashSjis);
    ASSERT_EQ(trash.size(), 3u);
    // The stored name is cut off because the name in the trash is not checked here; only subject
    // and state are.
    EXPECT_EQ(trash[1].substr(0, trash[1].rfind('|')), "s1|unread flagged") << "marks follow the message";

    // Restore and delete for good only in the trash.
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=restore" + Files({3})).written, kFailed);
    // Both restore and purge are refused outside the trash, and no message leaves "in".
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=purge" + Files({3})).written, kFailed);
    EXPECT_EQ(Messages("in").size(), 2u);

    // Each row ends in its stored name in the trash, and the posts that follow use those names.
    const std::string trash0 = trash[0].substr(trash[0].rfind('|') + 1);
    const std::string trash1 = trash[1].substr(trash[1].rfind('|') + 1);
    const std::string trash2 = trash[2].substr(trash[2].rfind('|') + 1);
    const FakeRequest restored = Post("TYPE=BULK&USER=taro&BOX=trash&ACTION=restore&FILE=" + trash1);
    EXPECT_EQ(restored.redirect, "user?TYPE=LIST&USER=taro&BOX=trash&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_EQ(Messages("in").size(), 3u);
    // The restored s1 sorts before s3 and s4 and keeps its unread and flagged marks.
    EXPECT_EQ(List("in")[0].substr(0, 17), "s1|unread flagged");

    // In the trash, delete is for good, as purge is.
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=trash&ACTION=delete&FILE=" + trash0).redirect.find("FAILED"),
              std::string::npos);
    // Neither delete nor purge in the trash reports a failure, and neither puts anything back into
    // "in".
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=trash&ACTION=purge&FILE=" + trash2).redirect.find("FAILED"),
              std::string::npos);
    EXPECT_TRUE(Messages("trash").empty());
    EXPECT_EQ(Messages("in").size(), 3u);
}

TEST_F(BoxActionsTest, TheTrashIsEmptiedOnlyByThePostOfItsConfirmation) {
    for (int i = 0; i < 3; ++i) Store(i);
    Post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + Files({0, 1}));
    ASSERT_EQ(Messages("trash").size(), 2u);
    // The GET is the question; it changes nothing.
    EXPECT_EQ(Get("TYPE=EMPTYTRASH&USER=taro").written, "trash=2 empty=0");
    // The GET only shows the count of 2 and empties nothing.
    EXPECT_EQ(Messages("trash").size(), 2u);
    {
        UserLock held(userDir);
        // While the lock is held, the post fails and the trash keeps both messages.
        EXPECT_EQ(Post("TYPE=EMPTYTRASH&USER=taro").written, kFailed);
    }
    EXPECT_EQ(Messages("trash").size(), 2u);
    const FakeRequest emptied = Post("TYPE=EMPTYTRASH&USER=taro");
    EXPECT_EQ(emptied.redirect, "user?TYPE=LIST&USER=taro&BOX=trash&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_TRUE(Messages("trash").empty());
    // Emptying the trash touches only the trash; s2 stays in "in".
    EXPECT_EQ(Messages("in"), std::vector<std::string>{Eml(2)});
    // An empty trash sets the template's EMPTY flag.
    EXPECT_EQ(Get("TYPE=EMPTYTRASH&USER=taro").written, "trash=0 empty=1");
}

TEST_F(BoxActionsTest, FoldersWithJapaneseNamesTakeMovedMessages) {
    for (int i = 0; i < 4; ++i) Store(i);
    const std::string work = MakeFolder(kWorkForm);
    ASSERT_FALSE(work.empty());
    // The folder list shows the folder's name in Shift-JIS and its 0 messages.
    EXPECT_EQ(Get("TYPE=FOLDERS&USER=taro&NOTICE=created").written,
              "notice=created count=1\n" + work + "=" + kWorkSjis + " 0\n");

    const FakeRequest moved = Post("TYPE=BULK&USER=taro&BOX=in&ACTION=move&TO=" + work + Files({1, 2}));
    EXPECT_EQ(moved.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    EXPECT_EQ(Messages(work).size(), 2u);
    EXPECT_EQ(Messages("in"), (std::vector<std::string>{Eml(0), Eml(3)}));
    std::string head;
    EXPECT_EQ(List(work, &head).size(), 2u);
    EXPECT_EQ(head.substr(0, head.find(' ')), kWorkSjis);
    // The list of the in box offers every other box by its name.
    List("in", &head);
    // The move choices name each box by its directory and show its display name; the box being
    // listed is not offered.
    EXPECT_NE(head.find("<option value=\"" + work + "\">" + kWorkSjis + "</option>"), std::string::npos) << head;
    EXPECT_NE(head.find("<option value=\"trash\">" + std::string(kTrashSjis) + "</option>"), std::string::npos);
    EXPECT_EQ(head.find("<option value=\"in\">"), std::string::npos);

    // The folder pane: built-ins first, then the folder by its name, with counts.
    EXPECT_EQ(Get("TYPE=BOXES&USER=taro").written,
              std::string("in=") + kInSjis + " 2/2\nout=\x91\x97\x90\x4d\x8d\xcf\x82\xdd 0/0\n" +
                  "draft=\x89\xba\x8f\x91\x82\xab 0/0\ntrash=" + kTrashSjis + " 0/0 emptiable\n" + work + "=" +
                  kWorkSjis + " 2/2\n");
}

// Each TO value below is a path out of the user's tree, a directory that holds no mail, the index
// file, a header injection or an overlong name. Each one must fail without a redirect.
TEST_F(BoxActionsTest, AMoveToWhatIsNoBoxMovesNothing) {
    for (int i = 0; i < 2; ++i) Store(i);
    Store(9, "in", otherDir);
    const std::string work = MakeFolder(kWorkForm);
    const std::string otherHex = std::string(LastNameComponent(otherDir));
    // The last part of Jiro's directory lets "..%2F" paths point at his "in" box.
    for (const std::string& to : std::vector<std::string>{
             "", "nobox", "..", ".", "..%2F" + otherHex + "%2Fin", "%2Ftmp", "addressbook", "ADDRESSBOOK",
             ".mailindex.db", "in%2F..", work + "%2F..", "trash%0D%0ALocation:x", std::string(5000, 'f')}) {
        const FakeRequest refused = Post("TYPE=BULK&USER=taro&BOX=in&ACTION=move&TO=" + to + Files({0}));
        EXPECT_EQ(refused.written, kFailed) << to;
        EXPECT_EQ(refused.redirect, "") << to;
    }
    EXPECT_EQ(Messages("in").size(), 2u);
    EXPECT_EQ(Messages("in", otherDir), std::vector<std::string>{Eml(9)});
    // Into its own box, in any case (a text ends at its first NUL): nothing to do.
    for (const std::string to : {"in", "IN", "IN%00"}) {
        // A move into the box the messages are in, whatever the case or a trailing NUL, leads back
        // to the list and moves nothing.
        EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=move&TO=" + to + Files({0})).redirect,
                  "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0")
            << to;
    }
    EXPECT_EQ(Messages("in").size(), 2u);
}

// What a hostile page or user could post: never a GET, no box or file outside
// the user's own, no action the page has not, nothing beyond its bounds.
TEST_F(BoxActionsTest, HostileRequestsChangeNothing) {
    // s9 in Jiro's box and password.dat are what a hostile name would reach for; the unchanged
    // check covers both.
    for (int i = 0; i < 3; ++i) Store(i);
    Store(9, "in", otherDir);
    const std::string otherHex = std::string(LastNameComponent(otherDir));
    const auto unchanged = [&](const std::string& what) {
        EXPECT_EQ(Messages("in"), (std::vector<std::string>{Eml(0), Eml(1), Eml(2)})) << what;
        EXPECT_TRUE(Messages("trash").empty()) << what;
        EXPECT_EQ(Messages("in", otherDir), std::vector<std::string>{Eml(9)}) << what;
        EXPECT_TRUE(std::filesystem::exists(JoinPath(userDir, "password.dat"))) << what;
    };

    // A link never changes anything.
    for (const std::string& query : {"TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + Files({0}),
                                     std::string("TYPE=EMPTYTRASH&USER=taro&CONFIRM=1"),
                                     std::string("TYPE=FOLDERCREATE&USER=taro&NAME=x"),
                                     std::string("TYPE=FOLDERREMOVE&USER=taro&BOX=in&TOTRASH=1")}) {
        const FakeRequest linked = Get(query);
        // A GET of EMPTYTRASH only shows the question, even with CONFIRM=1; every other changing
        // command answers 405 to a GET.
        if (query.starts_with("TYPE=EMPTYTRASH")) {
            EXPECT_EQ(linked.written, "trash=0 empty=1");
        } else {
            EXPECT_EQ(linked.statusCode, 405u) << query;
        }
    }
    unchanged("links");

    // Boxes that are none of the user's, actions the page has not.
    for (const std::string& params : std::vector<std::string>{
             "BOX=..&ACTION=delete", "BOX=..%2F" + otherHex + "%2Fin&ACTION=delete", "BOX=addressbook&ACTION=delete",
             "BOX=ADDRESSBOOK&ACTION=read", "BOX=.mailindex.db&ACTION=delete", "BOX=nobox&ACTION=delete",
             "BOX=in%2F..&ACTION=delete", "BOX=&ACTION=delete", "BOX=in&ACTION=", "BOX=in&ACTION=DELETE",
             "BOX=in&ACTION=rm%20-rf", "ACTION=delete"}) {
        // Each of these posts names a box that is not one of Taro's, an action the page does not
        // have, an upper-case action, or no box at all. Each is refused whole.
        const FakeRequest refused = Post("TYPE=BULK&USER=taro&" + params + Files({0, 1}));
        EXPECT_EQ(refused.written, kFailed) << params;
    }
    unchanged("boxes and actions");

    // Names that are no message of the box fail alone, and touch nothing.
    const FakeRequest names =
        Post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete&FILE=..%2Fpassword.dat&FILE=password.dat&FILE=..&FILE=."
             "&FILE=.mailindex.db&FILE=summary.htm&FILE=counter.dat&FILE=..%2F..%2F" + otherHex + "%2Fin%2F" + Eml(9) +
             "&FILE=%2Fetc%2Fpasswd&FILE=0&FILE=" + std::string(100000, 'a') + ".eml");
    // All 11 FILE values fail one by one, and the list redirect counts them: traversals, files of
    // the user directory, the index, another user's message, an absolute path, "0" and a
    // 100000-byte name.
    EXPECT_EQ(names.redirect, "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0&FAILED=11");
    unchanged("names");

    // Another user's name: the bridge answers before the handler runs.
    EXPECT_EQ(Post("TYPE=BULK&USER=jiro&BOX=in&ACTION=delete&FILE=" + Eml(9)).written, kFailed);
    unchanged("another user");

    // More rows than a request may name: refused whole.
    std::string many;
    // kMaxBulkFiles + 1 names, repeating three real ones. The count alone makes the request fail.
    for (size_t i = 0; i <= kMaxBulkFiles; ++i) many += "&FILE=" + Eml(i % 3);
    EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + many).written, kFailed);
    unchanged("too many");

    // While another change holds the user's lock: refused, not half done.
    {
        // The lock held here makes the whole post fail; none of the named messages is moved.
        UserLock held(userDir);
        EXPECT_EQ(Post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete" + Files({0})).written, kFailed);
    }
    unchanged("busy");
}

TEST_F(BoxActionsTest, FolderChangesTellWhatTheyCameTo) {
    Store(0);
    const std::string work = MakeFolder(kWorkForm);
    // The part after NOTICE= in the redirect. std::min keeps substr in range when the redirect is
    // shorter than the prefix.
    const auto notice = [&](const std::string& body) {
        const FakeRequest done = Post(body);
        const std::string prefix = "user?TYPE=FOLDERS&USER=taro&NOTICE=";
        EXPECT_TRUE(done.redirect.starts_with(prefix)) << body << ": " << done.redirect << done.written;
        return done.redirect.substr(std::min(prefix.size(), done.redirect.size()));
    };
    // Each post below must end on the folder page with the notice shown. Bad names include empty,
    // blank, multi-line and overlong ones. Reserved ones include built-in boxes by their word, by
    // their Japanese name or in upper case. Missing ones are traversals, the index file and
    // unknown folders.
    struct Case {
        std::string body;
        std::string notice;
    } cases[] = {
        {std::string("TYPE=FOLDERCREATE&USER=taro&NAME=") + kWorkForm, "exists"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=", "badname"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=%20%20", "badname"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=a%0D%0Ab", "badname"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=" + std::string(400, 'x'), "badname"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=" + std::string(100000, 'x'), "badname"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=%83S%83~%94%A0", "reserved"},  // ゴミ箱
        {"TYPE=FOLDERCREATE&USER=taro&NAME=trash", "reserved"},
        {"TYPE=FOLDERCREATE&USER=taro&NAME=ADDRESSBOOK", "reserved"},
        {"TYPE=FOLDERRENAME&USER=taro&BOX=in&NAME=x", "reserved"},
        {"TYPE=FOLDERRENAME&USER=taro&BOX=addressbook&NAME=x", "reserved"},
        {"TYPE=FOLDERRENAME&USER=taro&BOX=..&NAME=x", "missing"},
        {"TYPE=FOLDERRENAME&USER=taro&BOX=..%2F..%2Fx&NAME=x", "missing"},
        {"TYPE=FOLDERRENAME&USER=taro&BOX=f999&NAME=x", "missing"},
        {"TYPE=FOLDERREMOVE&USER=taro&BOX=in&TOTRASH=1", "reserved"},
        {"TYPE=FOLDERREMOVE&USER=taro&BOX=trash", "reserved"},
        {"TYPE=FOLDERREMOVE&USER=taro&BOX=.mailindex.db", "missing"},
        {"TYPE=FOLDERREMOVE&USER=taro&BOX=f999", "missing"},
    };
    for (const Case& c : cases) EXPECT_EQ(notice(c.body), c.notice) << c.body;
    EXPECT_EQ(Messages("in"), std::vector<std::string>{Eml(0)});
    // None of the refused changes moved the message or removed the address book.
    EXPECT_TRUE(std::filesystem::is_directory(JoinPath(userDir, "addressbook")));

    // Renamed: the directory stays, the name shown changes.
    EXPECT_EQ(notice("TYPE=FOLDERRENAME&USER=taro&BOX=" + work + "&NAME=" + kTripForm), "renamed");
    // The directory name stays the same, and only the name shown changes.
    EXPECT_EQ(Get("TYPE=FOLDERS&USER=taro&NOTICE=renamed").written,
              "notice=renamed count=1\n" + work + "=" + kTripSjis + " 0\n");
    // A folder with mail in it goes only with its mail to the trash.
    Post("TYPE=BULK&USER=taro&BOX=in&ACTION=move&TO=" + work + Files({0}));
    // Without TOTRASH, a folder with mail stays as it is, with its message.
    EXPECT_EQ(notice("TYPE=FOLDERREMOVE&USER=taro&BOX=" + work), "notempty");
    EXPECT_EQ(Messages(work).size(), 1u);
    // With TOTRASH, the folder's mail goes to the trash and the directory is removed.
    EXPECT_EQ(notice("TYPE=FOLDERREMOVE&USER=taro&BOX=" + work + "&TOTRASH=1"), "removed");
    EXPECT_FALSE(std::filesystem::exists(JoinPath(userDir, work)));
    EXPECT_EQ(Messages("trash").size(), 1u);
    {
        UserLock held(userDir);
        // A folder change while the lock is held ends with the busy notice rather than failing.
        EXPECT_EQ(notice(std::string("TYPE=FOLDERCREATE&USER=taro&NAME=") + kWorkForm), "busy");
    }
    // Only the words the page knows become a notice.
    EXPECT_EQ(Get("TYPE=FOLDERS&USER=taro&NOTICE=%3Cscript%3E").written, "notice= count=0\n");
}

TEST_F(BoxActionsTest, AMessageIsMovedFromThePageThatAsksWhere) {
    Store(0);
    Store(1);
    const std::string work = MakeFolder(kTripForm);
    // The message page names its box by its box word.
    EXPECT_EQ(Get("TYPE=MOVETO&USER=taro&BOX=IN&FILE=" + Eml(0)).written,
              std::string(kInSjis) + "|" + Eml(0) + "|s0\nout=\x91\x97\x90\x4d\x8d\xcf\x82\xdd\n" +
                  "draft=\x89\xba\x8f\x91\x82\xab\ntrash=" + kTrashSjis + "\n" + work + "=" + kTripSjis + "\n");
    // A missing file, a path out of the box, a box that is not a mail box, or no FILE at all gives
    // the failure page.
    for (const std::string& bad : std::vector<std::string>{"BOX=IN&FILE=nothere.eml", "BOX=IN&FILE=..%2Fpassword.dat",
                                                           "BOX=addressbook&FILE=" + Eml(0), "BOX=IN"}) {
        EXPECT_EQ(Get("TYPE=MOVETO&USER=taro&" + bad).written, kFailed) << bad;
    }
    // Its buttons post a move of the one message; the list of its box follows.
    EXPECT_EQ(Post("TYPE=BULK&ACTION=move&USER=taro&BOX=IN&FILE=" + Eml(0) + "&TO=" + work).redirect,
              "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    // The order of the form's fields makes no difference to the move.
    EXPECT_EQ(Messages(work).size(), 1u);
    // Deleting from the message page is the same command with the page's fields.
    EXPECT_EQ(Post("ACTION=delete&USER=taro&BOX=IN&FILE=" + Eml(1) + "&TYPE=BULK").redirect,
              "user?TYPE=LIST&USER=taro&BOX=in&PAGE=1&SORT=date&ORDER=desc&THREADS=0");
    // A delete from the message page moves the message to the trash, as a delete from the list
    // does.
    EXPECT_TRUE(Messages("in").empty());
    EXPECT_EQ(Messages("trash").size(), 1u);
}

TEST_F(BoxActionsTest, TheTrashSettingIsKeptWithTheListSettings) {
    Store(0);
    const std::string path = JoinPath(userDir, kListSettingsFile);
    const std::string form = "TYPE=LISTSETTINGS&USER=taro&BOX=in&PAGESIZE=20&TIMEZONE=%2B09:00";
    // A GET of the settings form answers 405.
    EXPECT_EQ(Get(form + "&TRASHDAYS=30").statusCode, 405u);
    // Negative, too large, non-numeric and injected values are refused, and no settings file is
    // written.
    for (const char* bad : {"-1", "3651", "99999999999", "30x", "%0D%0A[LIST]"}) {
        EXPECT_EQ(Post(form + "&TRASHDAYS=" + bad).written, kFailed) << bad;
        EXPECT_FALSE(std::filesystem::exists(path)) << bad;
    }
    EXPECT_NE(Post(form + "&TRASHDAYS=30").redirect, "");
    EXPECT_EQ(ReadListSettings(userDir).trashDays, 30);
    EXPECT_EQ(ReadListSettings(userDir).pageSize, 20);
    std::string head;
    List("in", &head);
    EXPECT_NE(head.find(" days=30 "), std::string::npos) << head;
    // A form without the field (from before it) keeps it; the rest changes.
    Post("TYPE=LISTSETTINGS&USER=taro&BOX=in&PAGESIZE=30&TIMEZONE=%2B09:00");
    // A post without TRASHDAYS keeps the stored 30 while the page size changes to 30.
    EXPECT_EQ(ReadListSettings(userDir).trashDays, 30);
    EXPECT_EQ(ReadListSettings(userDir).pageSize, 30);
    Post(form + "&TRASHDAYS=0");
    // 0 is accepted and stored as 0.
    EXPECT_EQ(ReadListSettings(userDir).trashDays, 0);
    EXPECT_EQ(ReadListSettings(userDir).pageSize, 20);
}

}  // namespace
}  // namespace kovax::userpages
