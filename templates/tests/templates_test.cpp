// The installed pages as their readers take them: every file the manifest names
// is there, is Shift-JIS, declares its charset when it begins a page, and
// carries the markers the code that fills or formats it looks for.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extensions/addressbook/compose_form.h"
#include "extensions/testing/installation.h"
#include "extensions/receive/quota_page.h"
#include "extensions/userpages/list_page.h"
#include "extensions/userpages/user_pages.h"
#include "extensions/userpages/search_page.h"
#include "mailmanager/tessivar.h"
#include "platform/byte_sink.h"
#include "platform/html_text.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

constexpr std::string_view kUserMarker = "@@USER@@";

struct Entry {
    std::string file;
    std::string where;
};

std::vector<Entry> Manifest() {
    std::ifstream in(std::string(KOVAX_TEMPLATES) + "/MANIFEST");
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Entry entry;
        std::string extra;
        fields >> entry.file >> entry.where;
        EXPECT_FALSE(fields >> extra) << "more than two fields: " << line;
        entries.push_back(entry);
    }
    return entries;
}

std::string Template(const std::string& file) { return ReadWholeFile(std::string(KOVAX_TEMPLATES) + "/" + file); }

bool PerUser(const Entry& entry) { return entry.where == "user-data" || entry.where == "user-html"; }

// Empty when `bytes` decode as CP932; else where they stop.
std::string Cp932Error(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == iconv_t(-1)) return "no CP932 converter";
    std::string in = bytes;
    char* inPtr = in.data();
    size_t inLeft = in.size();
    std::string out(in.size() * 3 + 4, '\0');
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t result = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    const int error = errno;
    iconv_close(cd);
    if (result != size_t(-1)) return {};
    return "not CP932 at byte " + std::to_string(in.size() - inLeft) + (error == EINVAL ? " (cut short)" : "");
}

size_t Count(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// How a file is read: a whole page; the head of the message page (the box build
// puts it straight after the page's body tag); the continuation of a page begun
// by another file and the extension; a link format; a file served as it is; a
// whole page whose rows and links the extension fills in ("{{URL}}").
enum class Kind { kPage, kMessageHead, kContinuation, kLinkFormat, kAsset, kRowPage };

const std::map<std::string, Kind> kKinds = {
    {"failed.htm", Kind::kPage},          {"boxfailed.htm", Kind::kPage},         {"login.htm", Kind::kPage},
    {"static/empty.htm", Kind::kPage},    {"folders.htm", Kind::kPage},           {"compose.htm", Kind::kPage},
    {"userheader.htm", Kind::kPage},      {"bookrdheader.htm", Kind::kPage},      {"bookdelheader.htm", Kind::kPage},
    {"bookchgheader.htm", Kind::kPage},   {"booksndheader.htm", Kind::kPage},     {"adok.htm", Kind::kPage},
    {"adfailed.htm", Kind::kPage},        {"temp1.htm", Kind::kMessageHead},      {"temp2.htm", Kind::kLinkFormat},
    {"temp3.htm", Kind::kLinkFormat},     {"userfooter.htm", Kind::kContinuation},
    {"bookrdfooter.htm", Kind::kContinuation}, {"bookdelfooter.htm", Kind::kContinuation},
    {"bookchgfooter.htm", Kind::kContinuation}, {"booksndfooter.htm", Kind::kContinuation},
    {"booktoolheader.htm", Kind::kPage},       {"booktoolfooter.htm", Kind::kContinuation},
    {"static/kovax.css", Kind::kAsset},   {"list.htm", Kind::kRowPage},          {"boxes.htm", Kind::kRowPage},
    {"moveto.htm", Kind::kRowPage},       {"folderedit.htm", Kind::kRowPage},     {"emptytrash.htm", Kind::kPage},
    {"search.htm", Kind::kRowPage},
};

TEST(Templates, ManifestNamesEveryFileOnceWithAPlaceOfInstallation) {
    const std::vector<Entry> entries = Manifest();
    ASSERT_FALSE(entries.empty());
    std::set<std::string> listed;
    for (const Entry& entry : entries) {
        EXPECT_TRUE(listed.insert(entry.file).second) << "listed twice: " << entry.file;
        EXPECT_TRUE(std::set<std::string>({"data", "html", "user-data", "user-html"}).count(entry.where))
            << entry.file << ": " << entry.where;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::string(KOVAX_TEMPLATES) + "/" + entry.file)) << entry.file;
        EXPECT_TRUE(kKinds.count(entry.file)) << entry.file << " is read in no way this test knows";
        // The web host serves shared assets from HTMLPATH/static only.
        if (entry.file.starts_with("static/")) {
            EXPECT_EQ(entry.where, "html") << entry.file;
        }
    }
    // Every file here is installed (a template left out would be missing at run time).
    for (const auto& file : std::filesystem::recursive_directory_iterator(KOVAX_TEMPLATES)) {
        const std::string name = std::filesystem::relative(file.path(), KOVAX_TEMPLATES).string();
        if (!file.is_regular_file() || name == "MANIFEST" || name == "CMakeLists.txt" || name.starts_with("tests/"))
            continue;
        EXPECT_TRUE(listed.count(name)) << name << " is not in MANIFEST";
    }
}

TEST(Templates, EveryFileIsShiftJisAndEveryPageDeclaresIt) {
    for (const Entry& entry : Manifest()) {
        const std::string text = Template(entry.file);
        EXPECT_EQ(Cp932Error(text), "") << entry.file;
        const auto kind = kKinds.find(entry.file);
        if (kind == kKinds.end()) continue;
        if (kind->second == Kind::kAsset) {
            EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) << entry.file;
        }
        // Browsers look for the declaration in the first 1,024 bytes; the message
        // head follows the box build's 30-byte page start.
        if (kind->second == Kind::kPage || kind->second == Kind::kMessageHead || kind->second == Kind::kRowPage) {
            const size_t at = text.find("<meta charset=\"Shift_JIS\">");
            EXPECT_LT(at, kind->second == Kind::kPage ? 1024u : 1024u - 30u) << entry.file;
            EXPECT_NE(text.find("name=\"viewport\""), std::string::npos) << entry.file;
            EXPECT_NE(text.find("href=\"/static/kovax.css\""), std::string::npos) << entry.file;
        }
        if (kind->second == Kind::kContinuation || kind->second == Kind::kLinkFormat) {
            EXPECT_EQ(text.find("<meta"), std::string::npos) << entry.file << " continues a page; it has no head";
        }
    }
}

// Pages name their user only through the marker the installation replaces, and
// the shared pages, installed once for all users, never.
TEST(Templates, OnlyPerUserFilesNameTheUserAndOnlyThroughTheMarker) {
    for (const Entry& entry : Manifest()) {
        const std::string text = Template(entry.file);
        if (!PerUser(entry)) {
            EXPECT_EQ(text.find(kUserMarker), std::string::npos) << entry.file;
            continue;
        }
        for (const std::string_view start : {std::string_view("USER="), std::string_view("name=\"USER\" value=\"")}) {
            for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
                EXPECT_EQ(text.substr(at + start.size(), kUserMarker.size()), kUserMarker)
                    << entry.file << " names a user at byte " << at;
            }
        }
    }
}

// Every address a page uses is one the web host serves: an extension, a page of
// the installation (a file the manifest installs there), the login or the logout.
TEST(Templates, PagesLeadOnlyToWhatTheHostServes) {
    std::set<std::string> served = {"/login", "/logout"};
    for (const Entry& entry : Manifest()) {
        if (entry.file.starts_with("static/")) served.insert("/" + entry.file);
        if (entry.where == "user-html") served.insert("/home/" + entry.file);
    }
    const std::set<std::string> extensions = {"/x/receive", "/x/user", "/x/book", "/x/send"};
    for (const Entry& entry : Manifest()) {
        const auto kind = kKinds.find(entry.file);
        if (kind == kKinds.end() || kind->second == Kind::kAsset) continue;
        const std::string text = Template(entry.file);
        std::vector<std::string> targets;
        if (kind->second == Kind::kLinkFormat) targets.push_back(text);
        for (const std::string_view attribute : {"href=\"", "src=\"", "action=\""}) {
            for (size_t at = text.find(attribute); at != std::string::npos; at = text.find(attribute, at + 1)) {
                const size_t start = at + attribute.size();
                targets.push_back(text.substr(start, text.find('"', start) - start));
            }
        }
        for (const std::string& target : targets) {
            // The extension fills these; the filled pages are tested below.
            if (kind->second == Kind::kRowPage && target.starts_with("{{")) continue;
            const std::string path = target.substr(0, target.find('?'));
            EXPECT_TRUE(extensions.count(path) || served.count(path)) << entry.file << ": " << target;
        }
    }
}

// A link (and a GET form, and the box build's link formats) only reads: every
// command that changes something is a form posted by a button.
TEST(Templates, LinksOnlyReadAndEveryChangeIsAPostedForm) {
    const std::set<std::string> reading = {"USER",    "FOLDER", "SUMMARY",    "SHOWATTACH", "MESSAGE",
                                           "SOURCE",  "READCHANGE", "READDELETE", "READSEND",
                                           "READGROUP", "READIMPORT", "EXPORT", "COMPOSE", "LIST", "BOXES",
                                           "REPLY",   "REPLYALL", "FORWARD", "DRAFT",
                                           // A GET of EMPTYTRASH only asks whether to empty it.
                                           "MOVETO", "EMPTYTRASH", "FOLDERS", "SEARCH"};
    const auto typeOf = [](std::string_view text) {
        const size_t at = text.find("TYPE=");
        if (at == std::string_view::npos) return std::string();
        const size_t start = at + 5;
        return std::string(text.substr(start, text.find_first_of("&\"", start) - start));
    };
    for (const Entry& entry : Manifest()) {
        const auto kind = kKinds.find(entry.file);
        if (kind == kKinds.end() || kind->second == Kind::kAsset) continue;
        const std::string text = Template(entry.file);
        if (kind->second == Kind::kLinkFormat) EXPECT_TRUE(reading.count(typeOf(text))) << entry.file;
        for (size_t at = text.find("href=\""); at != std::string::npos; at = text.find("href=\"", at + 1)) {
            const std::string target = text.substr(at + 6, text.find('"', at + 6) - at - 6);
            EXPECT_NE(target, "/logout") << entry.file;
            if (target.starts_with("/x/")) EXPECT_TRUE(reading.count(typeOf(target))) << entry.file << ": " << target;
        }
        // A form runs to its end tag, or on into the page the extension continues.
        for (size_t at = text.find("<form"); at != std::string::npos; at = text.find("<form", at + 1)) {
            const std::string form = text.substr(at, text.find("</form>", at) - at);
            const std::string tag = form.substr(0, form.find('>'));
            constexpr std::string_view kTypeField = "name=\"TYPE\" value=\"";
            const size_t field = form.find(kTypeField);
            const size_t value = field == std::string::npos ? form.size() : field + kTypeField.size();
            const std::string type = form.substr(value, form.find('"', value) - value);
            if (tag.find("method=\"post\"") == std::string::npos) {
                EXPECT_TRUE(reading.count(type)) << entry.file << ": a GET form for " << type;
            }
            // A button that sends its form as a GET names a reading command itself.
            constexpr std::string_view kGetButton = "formmethod=\"get\"";
            for (size_t b = form.find(kGetButton); b != std::string::npos; b = form.find(kGetButton, b + 1)) {
                const size_t open = form.rfind("<button", b);
                const std::string button = form.substr(open, form.find('>', b) - open);
                const size_t typeAt = button.find(kTypeField);
                ASSERT_NE(typeAt, std::string::npos) << entry.file << ": " << button;
                const size_t v = typeAt + kTypeField.size();
                EXPECT_TRUE(reading.count(button.substr(v, button.find('"', v) - v))) << entry.file << ": " << button;
            }
        }
    }
}

// What each reader looks for: text and how often it must appear (0: never).
TEST(Templates, CarryTheMarkersAndFieldsTheirReadersNeed) {
    const struct {
        const char* file;
        std::string text;
        size_t count;
    } cases[] = {
        {"temp2.htm", "%s", 1},
        {"temp2.htm", "TTTTT", 1},
        {"temp2.htm", "TYPE=MESSAGE", 1},
        {"temp3.htm", "%s", 1},
        {"temp3.htm", "TTTTT", 1},
        {"temp3.htm", "TYPE=SHOWATTACH", 1},
        // The stored message's download: a GET form, so the browser encodes its
        // name ("+", "&", "#" and "%" are common in Message-IDs).
        {"temp1.htm", "<form method=\"get\" action=\"/x/user\">", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"SOURCE\"", 1},
        {"temp1.htm", "name=\"BOX\" value=\"TTTTT\"", 3},
        {"temp1.htm", "name=\"FILE\" value=\"%s\"", 3},
        {"temp1.htm", "</form>", 3},
        // Deleting and moving the message: one posted form (its list shown in
        // the list pane), whose move button asks where, by a GET, in its place.
        {"temp1.htm", "<form method=\"post\" action=\"/x/user\" target=\"summary\" class=\"boxacts\">", 1},
        {"temp1.htm", "<input type=\"hidden\" name=\"ACTION\" value=\"delete\">", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"BULK\"", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"MOVETO\" formmethod=\"get\" formtarget=\"_self\"", 1},
        // Reply, reply to all and forward: reads, so a GET form (the name as above).
        {"temp1.htm", "<form method=\"get\" action=\"/x/send\" class=\"answer box-TTTTT\">", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"DRAFT\" class=\"draft-only\"", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"REPLY\"", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"REPLYALL\"", 1},
        {"temp1.htm", "name=\"TYPE\" value=\"FORWARD\"", 1},
        {"boxfailed.htm", "@ZZZZ ", 1},
        {"boxfailed.htm", "@RRRR ", 1},
        // The address book fills the quoted field names "TO" and "CC", each
        // followed by a blank, and any other such quoted text as well.
        {"compose.htm", "\"TO\" ", 1},
        {"compose.htm", "\"CC\" ", 1},
        {"compose.htm", "\"TO\"", 1},
        {"compose.htm", "\"CC\"", 1},
        {"compose.htm", "action=\"/x/send\" enctype=\"multipart/form-data\"", 1},
        {"compose.htm", "name=\"TYPE\" value=\"SEND\"", 1},
        {"compose.htm", "name=\"SUBJECT\"", 1},
        {"compose.htm", "name=\"BODY\"", 1},
        {"compose.htm", "<select id=\"identity\" name=\"IDENTITY\">", 1},
        {"compose.htm", "type=\"file\" name=\"ATTACH\" multiple", 5},
        {"compose.htm", "name=\"BCC\"", 1},
        {"compose.htm", "name=\"SAVEDRAFT\" value=\"1\"", 1},
        // What the send extension fills in (the compose page's blocks).
        {"compose.htm", "\n<!--hidden-->\n", 1},
        {"compose.htm", "\n<!--[notice\n", 1},
        {"compose.htm", "\nnotice]-->\n", 1},
        {"compose.htm", "\n<!--[forward\n", 1},
        {"compose.htm", "\nforward]-->\n", 1},
        {"compose.htm", "\n<!--[kept\n", 1},
        {"compose.htm", "\n<!--[keep\n", 1},
        {"compose.htm", "\nkeep]-->\n", 1},
        {"compose.htm", "name=\"KEEP\" value=\"{{NUMBER}}\" checked", 1},
        {"userheader.htm", "<form method=\"post\" action=\"/x/user\">", 1},
        {"userheader.htm", "name=\"TYPE\" value=\"SAVEUSER\"", 1},
        {"booksndheader.htm", "name=\"TYPE\" value=\"ADTOSEND\"", 1},
        {"bookchgheader.htm", "name=\"TYPE\" value=\"CREATE\"", 1},
        {"bookdelheader.htm", "name=\"TYPE\" value=\"DELETE\"", 1},
        {"bookrdheader.htm", "name=\"TYPE\" value=\"CHANGE\"", 2},
        {"login.htm", "<form method=\"post\" action=\"/login\">", 1},
        {"login.htm", "name=\"USER\"", 1},
        {"login.htm", "name=\"PASSWORD\"", 1},
        {"folders.htm", "name=\"TYPE\" value=\"RECIEVEMAIL\"", 1},
        {"folders.htm", "<iframe name=\"summary\"", 1},
        {"folders.htm", "<iframe name=\"message\"", 1},
        {"folders.htm", "<form method=\"post\" action=\"/logout\" target=\"_top\">", 1},
        {"folders.htm", "href=\"/logout\"", 0},
        // The folder pane and the box in pages come through the index.
        {"folders.htm", "<iframe name=\"boxes\" title=\"", 1},
        {"folders.htm", "src=\"/x/user?TYPE=BOXES&amp;USER=@@USER@@\"", 1},
        {"folders.htm", "src=\"/x/user?TYPE=LIST&amp;USER=@@USER@@&amp;BOX=IN\"", 1},
        {"temp1.htm", "href=\"/x/user?TYPE=LIST&amp;USER=@@USER@@&amp;BOX=TTTTT\" target=\"summary\"", 1},
        {"list.htm", "\n<!--row-->\n", 1},
        {"list.htm", "\n<!--/row-->\n", 1},
        {"list.htm", "name=\"TYPE\" value=\"MARKUNREAD\"", 1},
        {"list.htm", "name=\"TYPE\" value=\"FLAG\"", 1},
        {"list.htm", "name=\"TYPE\" value=\"UNFLAG\"", 1},
        {"list.htm", "href=\"{{SUMMARY_URL}}\"", 1},
        {"list.htm", "name=\"TYPE\" value=\"LISTSETTINGS\"", 1},
        {"list.htm", "name=\"PAGESIZE\"", 1},
        {"list.htm", "name=\"TIMEZONE\"", 1},
        {"list.htm", "href=\"{{URL}}\" target=\"message\"", 1},
        {"boxes.htm", "\n<!--row-->\n", 1},
        {"boxes.htm", "\n<!--/row-->\n", 1},
        {"boxes.htm", "href=\"{{URL}}\" target=\"summary\"", 1},
        {"boxes.htm", "href=\"{{SUMMARY_URL}}\" target=\"summary\"", 1},
        {"boxes.htm", "{{DISPLAYNAME}}", 1},
        {"boxes.htm", "href=\"/x/user?TYPE=EMPTYTRASH&amp;USER=@@USER@@\" target=\"summary\"", 1},
        {"boxes.htm", "href=\"/x/user?TYPE=FOLDERS&amp;USER=@@USER@@\" target=\"message\"", 1},
        // The checked rows: one form, whose check boxes sit in the rows and
        // belong to it by their form attribute (the rows' own forms stay apart).
        {"list.htm", "<form id=\"bulk\" method=\"post\" action=\"/x/user\"", 1},
        {"list.htm", "name=\"TYPE\" value=\"BULK\"", 1},
        {"list.htm", "<input type=\"checkbox\" name=\"FILE\" value=\"{{STORED}}\" form=\"bulk\"", 1},
        {"list.htm", "<select id=\"moveto\" name=\"TO\">{{MOVE_OPTIONS}}</select>", 1},
        {"list.htm", "name=\"ACTION\" value=\"", 8},
        {"list.htm", "name=\"TRASHDAYS\" min=\"0\" max=\"3650\" value=\"{{TRASHDAYS}}\"", 1},
        {"list.htm", "{{?FAILED}}", 1},
        {"list.htm", "{{?NONE_CHECKED}}", 1},
        {"moveto.htm", "\n<!--row-->\n", 1},
        {"moveto.htm", "<form method=\"post\" action=\"/x/user\" target=\"summary\">", 1},
        {"moveto.htm", "name=\"TYPE\" value=\"BULK\"", 1},
        {"moveto.htm", "name=\"ACTION\" value=\"move\"", 1},
        {"moveto.htm", "name=\"TO\" value=\"{{TO}}\"", 1},
        {"emptytrash.htm", "<form method=\"post\" action=\"/x/user\"", 1},
        {"emptytrash.htm", "name=\"TYPE\" value=\"EMPTYTRASH\"", 1},
        {"folderedit.htm", "\n<!--row-->\n", 1},
        {"folderedit.htm", "name=\"TYPE\" value=\"FOLDERCREATE\"", 1},
        {"folderedit.htm", "name=\"TYPE\" value=\"FOLDERRENAME\"", 1},
        {"folderedit.htm", "name=\"TYPE\" value=\"FOLDERREMOVE\"", 1},
        {"folderedit.htm", "name=\"TOTRASH\" value=\"1\"", 1},
        // Search from the bar into the list frame; the results page searches again in place.
        {"folders.htm", "<form method=\"get\" action=\"/x/user\" target=\"summary\"", 1},
        {"folders.htm", "name=\"TYPE\" value=\"SEARCH\"", 1},
        {"folders.htm", "name=\"Q\"", 1},
        {"search.htm", "\n<!--row-->\n", 1},
        {"search.htm", "\n<!--/row-->\n", 1},
        {"search.htm", "<form method=\"get\" action=\"/x/user\"", 1},
        {"search.htm", "name=\"TYPE\" value=\"SEARCH\"", 1},
        {"search.htm", "name=\"Q\" value=\"{{Q}}\"", 1},
        {"search.htm", "href=\"{{URL}}\" target=\"message\"", 1},
        {"search.htm", "{{SNIPPET}}", 1},
        {"search.htm", "{{?TIMEDOUT}}", 1},
        {"search.htm", "{{?NONE}}", 1},
        {"search.htm", "method=\"post\"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Count(Template(c.file), c.text), c.count) << c.file << ": " << c.text;
}

// The message head is formatted with the message file name (at most five "%s")
// and the link formats with the page or attachment name (one "%s"): any other
// per cent sign would be copied as it is, and a link format sits inside a quoted
// href, so it holds no quote, angle bracket or blank.
TEST(Templates, FormatsHoldOnlyTheConversionsTheBoxBuildFills) {
    for (const char* file : {"temp1.htm", "temp2.htm", "temp3.htm"}) {
        const std::string text = Template(file);
        size_t fills = 0;
        for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 2)) {
            ASSERT_LT(at + 1, text.size()) << file;
            EXPECT_TRUE(text[at + 1] == 's' || text[at + 1] == '%') << file << " at byte " << at;
            if (text[at + 1] == 's') ++fills;
        }
        EXPECT_LE(fills, 5u) << file;
        if (std::string_view(file) != "temp1.htm") {
            EXPECT_EQ(text.find_first_of("\"<> \t\r\n"), std::string::npos) << file;
        }
    }
}

// A page that the extension continues and a footer closes: forms and the list
// opened in the header are closed in the footer.
TEST(Templates, HeadersOpenWhatTheirFootersClose) {
    const struct {
        const char* header;
        const char* footer;
        bool endsInNameList;
    } pairs[] = {
        {"userheader.htm", "userfooter.htm", false},    {"booksndheader.htm", "booksndfooter.htm", false},
        {"bookchgheader.htm", "bookchgfooter.htm", false}, {"bookrdheader.htm", "bookrdfooter.htm", true},
        {"bookdelheader.htm", "bookdelfooter.htm", true},
    };
    for (const auto& p : pairs) {
        const std::string header = Template(p.header);
        const std::string footer = Template(p.footer);
        EXPECT_EQ(Count(header, "<form"), Count(header, "</form>") + 1) << p.header;
        EXPECT_EQ(Count(footer, "</form>"), Count(footer, "<form") + 1) << p.footer;
        EXPECT_EQ(Count(footer, "</html>"), 1u) << p.footer;
        // The list of entries follows, closed by the extension's "</SELECT>".
        const size_t lastTag = header.rfind('<');
        EXPECT_EQ(header.compare(lastTag, 20, "<select name=\"NAME\" ") == 0, p.endsInNameList) << p.header;
    }
}

// A template as the installation leaves it for "taro".
std::string UserTemplate(const std::string& file) {
    std::string text = Template(file);
    ReplaceAll(text, kUserMarker, "taro");
    return text;
}

// The list page as the extension fills it: Shift-JIS throughout, mail text
// escaped, unread rows marked, each row's forms naming its message, the
// headings sorting and the pager paging.
TEST(Templates, ListPageFilledWithRows) {
    userpages::RowTemplate page;
    ASSERT_TRUE(userpages::SplitRowTemplate(UserTemplate("list.htm"), page));
    userpages::ListView view;
    view.user = "taro";
    view.boxName = "in";
    view.total = 120;
    view.unread = 1;
    view.pageCount = 3;
    view.query.page = 2;
    view.nowUtc = 1797226200;
    userpages::ListRow unread;
    unread.pageName = "20261214053000_a&b@example.jp.htm";
    unread.storedName = "20261214053000_a&b@example.jp.eml";
    unread.subject = "\xe4\xbc\x9a\xe8\xad\xb0 <b>\xf0\x9f\x98\x80</b>";  // 会議 <b>😀</b>
    unread.fromName = "\xe5\xb1\xb1\xe7\x94\xb0";                              // 山田
    unread.dateUtc = view.nowUtc - 60;
    unread.attachments = 1;
    userpages::ListRow read;
    read.pageName = "b.htm";
    read.seen = true;
    read.flagged = true;
    read.depth = 2;
    view.rows = {unread, read};
    view.displayName = "\xe5\x8f\x97\xe4\xbf\xa1\xe7\xae\xb1";  // 受信箱
    view.moveTargets = {{"out", "\xe9\x80\x81\xe4\xbf\xa1\xe6\xb8\x88\xe3\x81\xbf"},  // 送信済み
                        {"f1", "A&B <\xe6\x97\xa5\xe6\x9c\xac>"}};                            // A&B <日本>
    view.trashDays = 30;
    const std::string html = userpages::RenderListPage(page, view);
    EXPECT_EQ(Cp932Error(html), "");
    EXPECT_EQ(html.find("{{"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("\x89\xef\x8b\x63 &lt;b&gt;&#x1F600;&lt;/b&gt;"), std::string::npos) << html;
    EXPECT_EQ(Count(html, "<tr class=\"unread\">"), 1u);
    EXPECT_EQ(Count(html, "<tr class=\"read flagged\">"), 1u);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=in&amp;FILE=20261214053000_a%26b@example.jp.htm\""),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("name=\"FILE\" value=\"20261214053000_a&amp;b@example.jp.htm\""), std::string::npos);
    EXPECT_EQ(Count(html, "name=\"TYPE\" value=\"MARKUNREAD\""), 1u);  // only the row that was read
    EXPECT_EQ(Count(html, "name=\"TYPE\" value=\"FLAG\""), 1u);
    EXPECT_EQ(Count(html, "name=\"TYPE\" value=\"UNFLAG\""), 1u);
    // The rows' own forms, the checked rows' form and the settings.
    EXPECT_EQ(Count(html, "name=\"USER\" value=\"taro\""), 5u);
    EXPECT_EQ(Count(html, "name=\"BOX\" value=\"in\""), 5u);
    EXPECT_NE(html.find("name=\"PAGESIZE\" min=\"10\" max=\"200\" value=\"50\""), std::string::npos);
    EXPECT_NE(html.find("name=\"TIMEZONE\" size=\"6\" value=\"+09:00\""), std::string::npos);
    EXPECT_EQ(Count(html, "name=\"PAGE\" value=\"2\""), 4u);
    EXPECT_NE(html.find("padding-left:calc(.6rem + 2em)"), std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=3&amp;SORT=date&amp;ORDER=desc"
                        "&amp;THREADS=0\""),
              std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=SUMMARY&amp;USER=taro&amp;BOX=in\""), std::string::npos);
    EXPECT_NE(html.find("<strong id=\"total\">120</strong>"), std::string::npos);
    // The checked rows: a check box per row naming its stored message, the
    // boxes to move to by their names, the trash's setting.
    EXPECT_NE(html.find("<h1>\x8e\xf3\x90\x4d\x94\xa0</h1>"), std::string::npos) << html;
    EXPECT_NE(html.find("name=\"FILE\" value=\"20261214053000_a&amp;b@example.jp.eml\" form=\"bulk\""),
              std::string::npos);
    EXPECT_EQ(Count(html, "type=\"checkbox\" name=\"FILE\""), 2u);
    EXPECT_NE(html.find("<option value=\"out\">\x91\x97\x90\x4d\x8d\xcf\x82\xdd</option>"
                        "<option value=\"f1\">A&amp;B &lt;\x93\xfa\x96\x7b&gt;</option>"),
              std::string::npos);
    EXPECT_NE(html.find("name=\"TRASHDAYS\" min=\"0\" max=\"3650\" value=\"30\""), std::string::npos);
    EXPECT_EQ(html.find("value=\"restore\""), std::string::npos);
    EXPECT_EQ(html.find("TYPE=EMPTYTRASH"), std::string::npos);
    EXPECT_EQ(html.find("id=\"notice\""), std::string::npos);

    // In the trash: restore, delete for good, empty; and what the last change came to.
    view.boxName = "trash";
    view.failed = 2;
    const std::string trash = userpages::RenderListPage(page, view);
    EXPECT_EQ(Cp932Error(trash), "");
    EXPECT_EQ(Count(trash, "name=\"ACTION\" value=\"restore\""), 1u);
    EXPECT_EQ(Count(trash, "name=\"ACTION\" value=\"delete\""), 1u);
    EXPECT_NE(trash.find("href=\"/x/user?TYPE=EMPTYTRASH&amp;USER=taro\""), std::string::npos);
    EXPECT_NE(trash.find("<p class=\"notice error\" id=\"notice\">2 "), std::string::npos);

    userpages::RowTemplate boxes;
    ASSERT_TRUE(userpages::SplitRowTemplate(UserTemplate("boxes.htm"), boxes));
    const std::string pane = userpages::RenderBoxesPage(boxes, "taro", {{"in", 120, 1}, {"out", 3, 0}});
    EXPECT_EQ(Cp932Error(pane), "");
    EXPECT_EQ(pane.find("{{"), std::string::npos) << pane;
    EXPECT_EQ(Count(pane, "href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX="), 2u) << pane;
    EXPECT_NE(pane.find("<strong title=\""), std::string::npos);
}

// The box pages as the extension fills them from the installed templates, for
// a user with a message in the in box, one in the trash and a folder with a
// Japanese name: whole Shift-JIS pages, every field filled, every change a
// posted form naming this user.
TEST(Templates, BoxPagesFilledThroughTheExtension) {
    kovax::testing::TestInstallation install;
    const std::string userDir = install.MakeUser("taro", {"in", "out"});
    for (const Entry& entry : Manifest()) {
        if (entry.where == "user-data") kovax::testing::TestInstallation::Write(JoinPath(userDir, entry.file), UserTemplate(entry.file));
        if (entry.where == "data") {
            kovax::testing::TestInstallation::Write(JoinPath(install.DataDir(), entry.file), Template(entry.file));
        }
    }
    const std::string stems[] = {"20261201090000_one@example.jp", "20261202090000_two@example.jp"};
    for (const std::string& stem : stems) {
        kovax::testing::TestInstallation::Write(
            JoinPath(userDir, "in/" + stem + ".eml"),
            "From: A <a@example.jp>\r\nSubject: =?UTF-8?B?5Lya6K2wIDxiPg==?=\r\nDate: Tue, 1 Dec 2026 09:00:00 +0900\r\n\r\nx\r\n");
        kovax::testing::TestInstallation::Write(JoinPath(userDir, "in/" + stem + ".htm"), "<p>page</p>");
    }
    userpages::SharedConfig config;
    userpages::UserPagesOptions options;
    const auto run = [&](bridge::testing::FakeRequest request) {
        request.remoteUser = "taro";
        install.Run(request, [&](bridge::HandlerContext& r, int32_t& headerLength) {
            return userpages::HandleUserPages(r, headerLength, config, options);
        });
        return request;
    };
    const auto post = [&](const std::string& body) {
        return run(bridge::testing::FakeRequest::Post(body, body.size())).redirect;
    };
    ASSERT_EQ(post("TYPE=FOLDERCREATE&USER=taro&NAME=%8Ed%8E%96%26%3Cb%3E"), "user?TYPE=FOLDERS&USER=taro&NOTICE=created");
    ASSERT_NE(post("TYPE=BULK&USER=taro&BOX=in&ACTION=delete&FILE=" + stems[1] + ".eml"), "");
    const std::string folder = "\x8e\x64\x8e\x96&amp;&lt;b&gt;";  // 仕事&<b>

    const struct {
        std::string query;
        std::vector<std::string> holds;
    } pages[] = {
        {"TYPE=BOXES&USER=taro",
         {"<span class=\"name\">" + folder + "</span>", "href=\"/x/user?TYPE=EMPTYTRASH&amp;USER=taro\" target=\"summary\"",
          "<span class=\"name\">\x83\x53\x83\x7e\x94\xa0</span>"}},
        {"TYPE=LIST&USER=taro&BOX=IN",
         {"<option value=\"f1\">" + folder + "</option>", "value=\"" + stems[0] + ".eml\" form=\"bulk\"",
          "name=\"ACTION\" value=\"delete\""}},
        {"TYPE=LIST&USER=taro&BOX=trash&FAILED=1",
         {"name=\"ACTION\" value=\"restore\"", "id=\"emptytrash\"", "id=\"notice\">1 "}},
        {"TYPE=MOVETO&USER=taro&BOX=IN&FILE=" + stems[0] + ".eml",
         {"name=\"FILE\" value=\"" + stems[0] + ".eml\"", "name=\"TO\" value=\"f1\">" + folder + "</button>",
          "\x89\xef\x8b\x63 &lt;b&gt;", "FILE=" + stems[0] + ".htm\""}},
        {"TYPE=EMPTYTRASH&USER=taro", {"<strong>1</strong>", "name=\"TYPE\" value=\"EMPTYTRASH\""}},
        {"TYPE=FOLDERS&USER=taro&NOTICE=exists",
         {"id=\"notice\">", "name=\"BOX\" value=\"f1\"", "name=\"NAME\" value=\"" + folder + "\""}},
    };
    for (const auto& p : pages) {
        const std::string html = run(bridge::testing::FakeRequest::Get(p.query)).written;
        SCOPED_TRACE(p.query);
        EXPECT_EQ(Cp932Error(html), "");
        EXPECT_EQ(html.find("{{"), std::string::npos) << html;
        EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
        EXPECT_EQ(html.find(kUserMarker), std::string::npos);
        EXPECT_EQ(Count(html, "id=\"notice\""), p.query.find("NOTICE=") != std::string::npos ||
                                                       p.query.find("FAILED=") != std::string::npos
                                                   ? 1u
                                                   : 0u)
            << html;
        for (const std::string& text : p.holds) EXPECT_NE(html.find(text), std::string::npos) << text << "\n" << html;
        for (size_t at = html.find("<form"); at != std::string::npos; at = html.find("<form", at + 1)) {
            const std::string form = html.substr(at, html.find("</form>", at) - at);
            if (form.find("method=\"post\"") == std::string::npos) continue;
            EXPECT_NE(form.find("name=\"USER\" value=\"taro\""), std::string::npos) << form;
        }
    }
}

// The search page as the extension fills it: the query back in its field
// escaped, each hit with its box and its snippet's words marked, the pager
// keeping the query, and the lines for no hits and for a search cut short.
TEST(Templates, SearchPageFilledWithHits) {
    userpages::RowTemplate page;
    ASSERT_TRUE(userpages::SplitRowTemplate(UserTemplate("search.htm"), page));
    userpages::SearchView view;
    view.user = "taro";
    view.query = userpages::ReadSearchText("\x89\xef\x8b\x63 \"<script>\"");  // 会議 "<script>"
    view.asked = true;
    view.total = 120;
    view.page = 2;
    view.pageCount = 3;
    view.nowUtc = 1797226200;
    userpages::SearchRow hit;
    hit.box = "in";
    hit.row.pageName = "a&b.htm";
    hit.row.subject = "\xe5\xae\x9a\xe4\xbe\x8b\xe4\xbc\x9a\xe8\xad\xb0";  // 定例会議
    hit.row.dateUtc = view.nowUtc - 86400 * 3;
    hit.snippet = "<b>\x02\xe4\xbc\x9a\xe8\xad\xb0\x03</b>";  // <b>[会議]</b>
    userpages::SearchRow folder = hit;
    folder.box = "work";
    folder.row.seen = true;
    view.rows = {hit, folder};
    const std::string html = userpages::RenderSearchPage(page, view);
    EXPECT_EQ(Cp932Error(html), "");
    EXPECT_EQ(html.find("{{"), std::string::npos) << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("name=\"Q\" value=\"\x89\xef\x8b\x63 &quot;&lt;script&gt;&quot;\""), std::string::npos) << html;
    EXPECT_EQ(Count(html, "&lt;b&gt;<mark>\x89\xef\x8b\x63</mark>&lt;/b&gt;"), 2u) << html;
    EXPECT_NE(html.find("href=\"/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=in&amp;FILE=a%26b.htm\" target=\"message\""),
              std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=work&amp;FILE=a%26b.htm\""), std::string::npos);
    EXPECT_NE(html.find("<td class=\"box\">\x8e\xf3\x90\x4d\x94\xa0</td>"), std::string::npos);  // 受信箱
    EXPECT_NE(html.find("<td class=\"box\">work</td>"), std::string::npos);
    EXPECT_EQ(Count(html, "<tr class=\"unread\">"), 1u);
    EXPECT_EQ(Count(html, "<tr class=\"read\">"), 1u);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=SEARCH&amp;USER=taro&amp;Q=%89%EF%8Bc%20%22%3Cscript%3E%22&amp;PAGE=3\""),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<strong id=\"total\">120</strong>"), std::string::npos);
    EXPECT_EQ(html.find("id=\"none\""), std::string::npos);
    EXPECT_EQ(html.find("id=\"timedout\""), std::string::npos);

    view.rows.clear();
    view.total = 0;
    view.page = view.pageCount = 1;
    view.timedOut = true;
    const std::string none = userpages::RenderSearchPage(page, view);
    EXPECT_NE(none.find("id=\"none\""), std::string::npos);
    EXPECT_NE(none.find("id=\"timedout\""), std::string::npos);
    EXPECT_EQ(none.find("class=\"pager\""), std::string::npos);
}

TEST(Templates, ComposePageFilledWithChosenRecipients) {
    std::string filled;
    StringSink out(filled);
    addressbook::FillComposeTemplate(Template("compose.htm"),
                                     {{"to@example.jp", addressbook::RecipientKind::To},
                                      {"cc@example.jp", addressbook::RecipientKind::Cc},
                                      {"both@example.jp", addressbook::RecipientKind::Both}},
                                     out);
    EXPECT_NE(filled.find("name=\"TO\" VALUE=\"to@example.jp, both@example.jp\" size=\"60\""), std::string::npos)
        << filled;
    EXPECT_NE(filled.find("name=\"CC\" VALUE=\"cc@example.jp, both@example.jp\" size=\"60\""), std::string::npos)
        << filled;
    EXPECT_EQ(Cp932Error(filled), "");
}

TEST(Templates, OverQuotaPageShowsTheTotalAndTheLimit) {
    const std::string page = receive::FillOverQuotaPage(Template("boxfailed.htm"), 1234567, 1000000);
    EXPECT_NE(page.find("  1,234,567"), std::string::npos) << page;
    EXPECT_NE(page.find("  1,000,000"), std::string::npos) << page;
    EXPECT_EQ(page.find('@'), std::string::npos) << page;
}

// The three box templates as the receive extension hands them to the box build:
// the pages it writes link to their messages and attachments for this user.
TEST(Templates, BoxBuiltWithTheTemplatesLinksMessagesAndAttachments) {
    ScopedTempDir dir;
    const std::string box = dir.File("in") + "/";
    std::filesystem::create_directories(box);
    std::filesystem::copy_file(std::string(KOVAX_FIXTURES) + "/japanese.eml", box + "japanese.eml");
    std::string texts[3];
    for (int i = 0; i < 3; ++i) {
        texts[i] = Template("temp" + std::to_string(i + 1) + ".htm");
        ReplaceAll(texts[i], kUserMarker, "taro");
        if (i == 0) {
            ReplaceAll(texts[i], "TTTTT", "IN");
        } else {
            texts[i].replace(texts[i].find("TTTTT"), 5, "IN");
        }
    }
    ASSERT_EQ(Tessivar_GenerateHTML(box.c_str(), box.c_str(), "*.eml", texts[0].c_str(), texts[1].c_str(),
                                    texts[2].c_str()),
              1)
        << Tessivar_LastError();
    const std::string summary = ReadWholeFile(box + "summary.htm");
    EXPECT_NE(summary.find("href=\"/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=IN&amp;FILE=japanese.htm\""),
              std::string::npos)
        << summary;
    const std::string page = ReadWholeFile(box + "japanese.htm");
    EXPECT_NE(page.find("<body bgcolor=\"#FFFFFF\"><meta charset=\"Shift_JIS\">"), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"/x/user?TYPE=SHOWATTACH&amp;USER=taro&amp;BOX=IN&amp;FILE=qp.txt\""),
              std::string::npos)
        << page;
    // The stored message is named only in forms (its download; delete and
    // move; reply and forward), never in a link.
    for (const std::string_view field : {"name=\"USER\" value=\"taro\"", "name=\"BOX\" value=\"IN\"",
                                         "name=\"FILE\" value=\"japanese.eml\""}) {
        EXPECT_NE(page.find(field), std::string::npos) << field << "\n" << page;
    }
    EXPECT_EQ(Count(page, "japanese.eml"), 3u) << page;
    EXPECT_EQ(Count(page, "href=\"/x/send?"), 1u) << page;  // only COMPOSE: it names no message
    EXPECT_EQ(page.find("TTTTT"), std::string::npos);
    EXPECT_EQ(Cp932Error(page), "");
}

}  // namespace
}  // namespace kovax
