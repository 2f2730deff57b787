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
#include "extensions/receive/quota_page.h"
#include "extensions/userpages/list_page.h"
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
                                           "REPLY",   "REPLYALL", "FORWARD", "DRAFT"};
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
        {"temp1.htm", "name=\"BOX\" value=\"TTTTT\"", 2},
        {"temp1.htm", "name=\"FILE\" value=\"%s\"", 2},
        {"temp1.htm", "</form>", 2},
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
    EXPECT_EQ(Count(html, "name=\"USER\" value=\"taro\""), 4u);
    EXPECT_EQ(Count(html, "name=\"BOX\" value=\"in\""), 4u);
    EXPECT_NE(html.find("name=\"PAGESIZE\" min=\"10\" max=\"200\" value=\"50\""), std::string::npos);
    EXPECT_NE(html.find("name=\"TIMEZONE\" size=\"6\" value=\"+09:00\""), std::string::npos);
    EXPECT_EQ(Count(html, "name=\"PAGE\" value=\"2\""), 3u);
    EXPECT_NE(html.find("padding-left:calc(.6rem + 2em)"), std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX=in&amp;PAGE=3&amp;SORT=date&amp;ORDER=desc"
                        "&amp;THREADS=0\""),
              std::string::npos);
    EXPECT_NE(html.find("href=\"/x/user?TYPE=SUMMARY&amp;USER=taro&amp;BOX=in\""), std::string::npos);
    EXPECT_NE(html.find("<strong id=\"total\">120</strong>"), std::string::npos);

    userpages::RowTemplate boxes;
    ASSERT_TRUE(userpages::SplitRowTemplate(UserTemplate("boxes.htm"), boxes));
    const std::string pane = userpages::RenderBoxesPage(boxes, "taro", {{"in", 120, 1}, {"out", 3, 0}});
    EXPECT_EQ(Cp932Error(pane), "");
    EXPECT_EQ(pane.find("{{"), std::string::npos) << pane;
    EXPECT_EQ(Count(pane, "href=\"/x/user?TYPE=LIST&amp;USER=taro&amp;BOX="), 2u) << pane;
    EXPECT_NE(pane.find("<strong title=\""), std::string::npos);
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
    // The stored message is named only in forms (its download; reply and
    // forward), never in a link.
    for (const std::string_view field : {"name=\"USER\" value=\"taro\"", "name=\"BOX\" value=\"IN\"",
                                         "name=\"FILE\" value=\"japanese.eml\""}) {
        EXPECT_NE(page.find(field), std::string::npos) << field << "\n" << page;
    }
    EXPECT_EQ(Count(page, "japanese.eml"), 2u) << page;
    EXPECT_EQ(Count(page, "href=\"/x/send?"), 1u) << page;  // only COMPOSE: it names no message
    EXPECT_EQ(page.find("TTTTT"), std::string::npos);
    EXPECT_EQ(Cp932Error(page), "");
}

}  // namespace
}  // namespace kovax
