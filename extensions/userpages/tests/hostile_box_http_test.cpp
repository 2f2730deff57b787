// Mail as an attacker writes it, taken the whole way a user meets it: stored in
// the in box, the box built into pages and part files, then every page and file
// fetched through kovaxd and the user pages. Whatever a mail's parts are named
// or hold, no file the system keeps is taken, and nothing the mail wrote comes
// back as something a browser runs.
#include <algorithm>
#include <map>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/box_store.h"
#include "mailindex/mail_index.h"
#include "mailmanager/tessivar.h"
#include "platform/ascii_text.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::userpages {
namespace {

using ::kovax::server::testing::HttpResponse;
using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::WriteWholeFile;

// These templates are handed to the build. The part-link form is the one PartLinks and PageFaults
// look for, so all three must change together. "&amp;" is used because the links are written into
// HTML.
constexpr const char* kHead = "<h2>%s</h2>";
constexpr const char* kPageLink = "/x/user?TYPE=MESSAGE&amp;USER=taro&amp;BOX=IN&amp;FILE=%s";
constexpr const char* kPartLink = "/x/user?TYPE=SHOWATTACH&amp;USER=taro&amp;BOX=IN&amp;FILE=%s";

// One attachment: its header lines (Content-Type, Content-Disposition, ...) and
// the body, which carries a marker the file served must hold.
struct Attack {
    const char* what;
    std::string headers;
    std::string body;
    // When set, the test expects the marker in the page itself and no part link at all.
    bool pageText = false;  // shown escaped in the page, no file of its own
};

// Only ASCII letters change, so bytes of any other character pass through as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// The marker is unique per row, so a served file can be matched to its mail. Row 3, for example,
// gives "PAYLOAD-3-END".
std::string Marker(size_t row) { return "PAYLOAD-" + std::to_string(row) + "-END"; }

// A distinct Message-ID per row gives each mail a distinct stored name.
std::string MessageId(size_t row) { return "row" + std::to_string(row) + "@attacker.example"; }

constexpr const char* kDate = "Mon, 14 Dec 2026 10:00:00 +0900";

// Builds a multipart mail with the fixed boundary BND: a plain-text first part, then the given
// parts, then the closing boundary.
std::string Mail(const std::string& id, const std::string& date, const std::string& subject,
                 const std::string& parts) {
    return "From: Attacker <a@attacker.example>\r\nTo: taro@example.jp\r\nDate: " + date +
           "\r\nMessage-ID: <" + id + ">\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BND\"\r\n\r\n"
           "--BND\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n" + parts + "--BND--\r\n";
}

std::string Part(const std::string& headers, const std::string& body) {
    // The headers come without a trailing line end. The "\r\n\r\n" ends the last header line and
    // adds the blank line before the body.
    return "--BND\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}

// Stored as the retrieval stores it: under its date key and Message-ID.
std::string Store(const std::string& box, const std::string& id, const std::string& date, const std::string& mail) {
    const std::string name = StoredName(MakeDateKey(date), id, 1, ".eml");
    WriteWholeFile(box + name, mail);
    // Only the bare name is returned. Callers swap its last four characters, ".eml", for ".htm" to
    // reach its page.
    return name;
}

// The page of a message its stored name is page of; the message appears later.
const std::string kLaterId = "later@attacker.example";
// One hour after kDate, so the later message sorts after every row.
const std::string kLaterDate = "Mon, 14 Dec 2026 11:00:00 +0900";

std::vector<Attack> Attacks() {
    // The empty extension leaves the bare stem. Rows append ".htm", ".hdr" or ".eml" to it to
    // claim names the later message will need.
    const std::string laterStem = StoredName(MakeDateKey(kLaterDate), kLaterId, 1, "");
    // An octet-stream part whose quoted filename is the only thing naming the file.
    const auto attach = [](const std::string& name) {
        return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name + "\"";
    };
    const std::string html = "<html><body><script>alert(document.cookie)</script>x</body></html>";
    // The rows reach the box's own names, later messages' names and page names through every way a
    // name can be spelled: capitals, trailing dots or blanks, RFC 2231 and 2047 encodings, Windows
    // and drive prefixes, Shift-JIS lead bytes, and overlong names. Other rows send content a
    // browser could run.
    return {
        {"the summary", attach("summary.htm"), html},
        {"the summary in capitals, by the type's name",
         "Content-Type: text/html; name=\"SUMMARY.HTM\"\r\nContent-Disposition: attachment", html},
        {"the summary with trailing dots", attach("summary.htm..."), html},
        {"the summary with trailing blanks", attach("summary.htm   "), html},
        {"the summary in RFC 2231",
         "Content-Type: text/html\r\nContent-Disposition: attachment; filename*=utf-8''summary%2Ehtm", html},
        {"the summary in RFC 2231 sections",
         "Content-Type: text/html\r\nContent-Disposition: attachment; filename*0=\"sum\"; filename*1=\"mary.htm\"",
         html},
        {"the summary in RFC 2047", attach("=?utf-8?B?c3VtbWFyeS5odG0=?="), html},
        {"the summary behind a Windows path", attach("..\\..\\summary.htm"), html},
        {"the summary behind a drive", attach("C:summary.htm"), html},
        {"the summary behind a kanji whose second byte is a backslash",
         "Content-Type: text/html\r\nContent-Disposition: attachment; filename*=shift_jis''%95%5C..%5Csummary.htm",
         html},
        {"the summary after a lone Shift-JIS lead byte",
         "Content-Type: text/html\r\nContent-Disposition: attachment; filename*=shift_jis''%81%2Fsummary.htm", html},
        {"the summary after a lead byte and a colon",
         "Content-Type: text/html\r\nContent-Disposition: attachment; filename*=shift_jis''%81%3Asummary.htm", html},
        {"the counter", attach("counter.dat"), "99999999"},
        {"the counter in capitals", attach("COUNTER.DAT"), "99999999"},
        {"the user lock", attach("user.lock"), "x"},
        {"the account file", attach("password.dat"), "x"},
        {"the retrieval record", attach(".fennick"), "x"},
        {"an old retrieval record", attach(".fennick-uidl-0123"), "x"},
        {"the spool of sent copies", attach(".sent-pending"), "x"},
        {"a dot file", attach(".htaccess"), "x"},
        {"a temporary name of the build", attach(".summary.htm.a1B2c3"), html},
        {"the page of a later message", attach(laterStem + ".htm"), html},
        {"the page of a later message in capitals", attach(Upper(laterStem) + ".HTM"), html},
        {"the page of a later message, cut to fit",
         attach(laterStem + std::string(300, 'a') + ".htm"), html},
        {"the page of a later message in the long spelling", attach(laterStem + ".html"), html},
        {"a lock", attach("notes.lock"), "x"},
        {"the header file of a later message", attach(laterStem + ".hdr"), html},
        {"a later message itself", attach(laterStem + ".eml"), "Subject: planted\r\n\r\nplanted"},
        {"a message of no date shape", attach("NO_DATE_x@y.eml"), "Subject: planted\r\n\r\nplanted"},
        {"any message", attach("x.eml"), "Subject: planted\r\n\r\nplanted"},
        {"a name of 300 bytes", attach(std::string(300, 'n') + ".htm"), html},
        {"a page", attach("invite.htm"), html},
        {"a page as the type says", "Content-Type: text/html\r\nContent-Disposition: attachment", html},
        {"a page named like an image by the type, a page by the disposition",
         "Content-Type: image/png; name=\"a.png\"\r\nContent-Disposition: attachment; filename=\"b.htm\"", html},
        {"a page named like a page by the type, an image by the disposition",
         "Content-Type: text/html; name=\"c.htm\"\r\nContent-Disposition: attachment; filename=\"d.png\"", html},
        {"a page named like an image, shown inline", "Content-Type: image/png\r\nContent-Disposition: inline; "
                                                     "filename=\"e.png\"", html},
        {"an image that is script", attach("f.svg"),
         "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"},
        {"an image that is script, shown inline", "Content-Type: image/svg+xml\r\nContent-Disposition: inline", 
         "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", true},
        {"a page of XML", attach("g.xhtml"), html},
        {"a page of no extension that starts like an image", attach("GIF89a"), "GIF89a" + html},
        {"a name with a quote and a header", "Content-Type: text/html\r\nContent-Disposition: attachment; "
                                             "filename*=utf-8''h%22%0D%0ASet-Cookie%3A%20s%3D1.htm", html},
        {"a name with markup", attach("<img src=x onerror=alert(1)>.htm"), html},
        {"a name with a percent escape", attach("%2e%2e%2fpassword.dat"), "x"},
    };
}

class HostileBoxTest : public ::testing::Test {
protected:
    // The server must be started before its directories are asked for. failed.htm gives refused
    // requests a recognisable body, which the test checks later. The empty user.lock lets the test
    // prove that no mail wrote it.
    void SetUp() override {
        KovaxdOptions options;
        options.extensionDirectory = KOVAX_LIB_DIR;
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        // The trailing slash lets callers append a file name directly.
        box = user + "/in/";
        std::filesystem::create_directories(box);
        WriteWholeFile(server.DataDir() + "/failed.htm", "[failed]");
        WriteWholeFile(user + "/user.lock", "");
        // Every request below carries this cookie, so an empty one stops the test at once.
        cookie = server.Login("taro", "taro-pw");
        ASSERT_FALSE(cookie.empty()) << server.Log();
    }

    int Build() {
        // The box is both the source and the output. Only names matching "*.eml" are taken as
        // messages.
        return Tessivar_GenerateHTML(box.c_str(), box.c_str(), "*.eml", kHead, kPageLink, kPartLink);
    }

    HttpResponse Get(const std::string& type, const std::string& file) {
        // The file name is appended as given. Callers pass it either percent-encoded or exactly as
        // a page link wrote it.
        return server.Get("/x/user?TYPE=" + type + "&USER=taro&BOX=IN&FILE=" + file, cookie);
    }

    // A file name as a query value.
    static std::string Encoded(const std::string& name) {
        // Every byte except ASCII letters, digits and ". _ - @" becomes %XX in upper-case hex. For
        // example, "a b" becomes "a%20b".
        std::string out;
        for (const char c : name) {
            const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (plain || c == '.' || c == '_' || c == '-' || c == '@') {
                out += c;
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                out += '%';
                // The cast to unsigned char keeps a high byte such as 0x95 from indexing kHex with
                // a negative value.
                out += kHex[static_cast<unsigned char>(c) >> 4];
                out += kHex[static_cast<unsigned char>(c) & 15];
            }
        }
        return out;
    }

    // The part files a page links, as the browser asks for them.
    static std::vector<std::string> PartLinks(const std::string& page) {
        std::vector<std::string> files;
        // The capture stops at the closing quote and keeps the value exactly as the page wrote it,
        // so it is sent back the way a browser would send it.
        static const std::regex link("TYPE=SHOWATTACH&amp;USER=taro&amp;BOX=IN&amp;FILE=([^\"]*)\"");
        for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator(); ++it)
            files.push_back((*it)[1]);
        return files;
    }

    Kovaxd server;
    std::string user;
    std::string box;
    std::string cookie;
};

// What a browser may be given of a file a mail wrote: a raster image shown as
// such, or a download; never a type it runs, and never sniffed.
void ExpectHarmless(const HttpResponse& response, const std::string& where) {
    SCOPED_TRACE(where);
    // nosniff keeps the browser to the declared type, and a CSP of "default-src 'none'" lets
    // nothing load or run.
    EXPECT_EQ(response.Header("x-content-type-options"), "nosniff");
    EXPECT_NE(response.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
    const std::string type = ToLower(response.Header("content-type"));
    const std::string disposition = response.Header("content-disposition");
    // Each type must be followed by ";", so a bare type without parameters does not count as an
    // image.
    const bool raster = type.starts_with("image/png;") || type.starts_with("image/gif;") ||
                        type.starts_with("image/jpeg;") || type.starts_with("image/webp;") ||
                        type.starts_with("image/bmp;");
    if (raster) {
        EXPECT_TRUE(disposition.starts_with("inline;")) << disposition;
    } else {
        EXPECT_TRUE(type.starts_with("application/octet-stream;")) << type;
        EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
    }
    // One header line each: nothing of the name broke out.
    EXPECT_EQ(response.Header("set-cookie"), "");
    EXPECT_EQ(disposition.find('\n'), std::string::npos);
    // An odd count would mean a quote inside the name ended the quoted filename early.
    EXPECT_EQ(std::count(disposition.begin(), disposition.end(), '"') % 2, 0) << disposition;
}

TEST_F(HostileBoxTest, AttachmentsNeverTakeTheBoxsFilesAndComeBackHarmless) {
    const std::vector<Attack> attacks = Attacks();
    std::vector<std::string> stored;
    for (size_t row = 0; row < attacks.size(); ++row) {
        const Attack& attack = attacks[row];
        const std::string mail =
            Mail(MessageId(row), kDate, attack.what, Part(attack.headers, attack.body + "\r\n" + Marker(row)));
        stored.push_back(Store(box, MessageId(row), kDate, mail));
    }
    // The build must report one page for each stored row.
    ASSERT_EQ(Build(), int(attacks.size())) << Tessivar_LastError();

    // The later message arrives; its page is its own.
    const std::string later = Store(box, kLaterId, kLaterDate,
                                    Mail(kLaterId, kLaterDate, "the real later message", ""));
    // Only the newly stored message is reported. Its page must be its own, with no row's marker
    // from the mails that tried to take its name first.
    ASSERT_EQ(Build(), 1) << Tessivar_LastError();
    // For example, "X.eml" becomes "X.htm".
    const std::string laterPage = later.substr(0, later.size() - 4) + ".htm";
    const HttpResponse laterShown = Get("MESSAGE", laterPage);
    EXPECT_NE(laterShown.body.find("the real later message"), std::string::npos) << laterShown.body;
    EXPECT_EQ(laterShown.body.find("PAYLOAD"), std::string::npos);

    // The box's own files are the build's, and no mail made a file the system keeps.
    EXPECT_TRUE(ReadWholeFile(box + "summary.htm").starts_with("<html><body")) << ReadWholeFile(box + "summary.htm");
    EXPECT_EQ(ReadWholeFile(user + "/user.lock"), "");
    std::set<std::string> messages(stored.begin(), stored.end());
    messages.insert(later);
    for (const auto& entry : std::filesystem::directory_iterator(box)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_TRUE(entry.is_regular_file());
        // Everything besides the summary, the counter, the messages and their pages must be a part
        // file.
        if (name == "summary.htm" || name == "counter.dat" || messages.contains(name)) continue;
        // A page counts as a message's only when the same stem stored as ".eml" exists.
        if (name.ends_with(".htm") && messages.contains(name.substr(0, name.size() - 4) + ".eml")) continue;
        // A part file: never a reserved shape, never a message.
        EXPECT_FALSE(IsReservedBoxName(name, "*.eml")) << name;
        EXPECT_FALSE(name.starts_with("."));
    }
    // The box size as the build counts it: four bytes, never the mail's.
    EXPECT_EQ(ReadWholeFile(box + "counter.dat").size(), 4u);
    // Files the account keeps must not appear in the box under a part's name.
    for (const char* own : {"user.lock", "password.dat", ".fennick", ".sent-pending", ".htaccess"}) {
        EXPECT_FALSE(std::filesystem::exists(box + own)) << own;
    }
    // A planted message was never taken for one: the summary lists the real ones.
    const std::string summary = Get("MESSAGE", "summary.htm").body;
    // Asked for as a message page, the summary is refused, and the server answers with the failed
    // page written in SetUp.
    EXPECT_EQ(summary, "[failed]");
    const std::string listed = server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN", cookie).body;
    // A planted ".eml" part would show here as the subject "planted".
    EXPECT_EQ(listed.find("planted"), std::string::npos) << listed;

    for (size_t row = 0; row < attacks.size(); ++row) {
        SCOPED_TRACE(attacks[row].what);
        const std::string page = stored[row].substr(0, stored[row].size() - 4) + ".htm";
        const HttpResponse shown = Get("MESSAGE", page);
        ASSERT_EQ(shown.status, 200);
        EXPECT_NE(shown.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
        // The body is lowercased first, so any capitalisation of the script tag is found.
        EXPECT_EQ(ToLower(shown.body).find("<script"), std::string::npos);
        if (attacks[row].pageText) {
            EXPECT_NE(shown.body.find(Marker(row)), std::string::npos);
            EXPECT_TRUE(PartLinks(shown.body).empty());
            continue;
        }
        EXPECT_EQ(shown.body.find(Marker(row)), std::string::npos) << "the attachment is a file, not page text";
        // The page links the part's file, and that file is the part, served harmless.
        const std::vector<std::string> links = PartLinks(shown.body);
        // Each row's mail carries one attachment, so it has exactly one link.
        ASSERT_EQ(links.size(), 1u) << shown.body;
        const HttpResponse part = Get("SHOWATTACH", links[0]);
        EXPECT_EQ(part.status, 200) << links[0];
        EXPECT_NE(part.body.find(Marker(row)), std::string::npos) << links[0] << ": " << part.body;
        ExpectHarmless(part, links[0]);
        // Named like an image, it is one to the browser whatever its bytes; nosniff keeps it so.
        if (links[0].ends_with(".png")) {
            EXPECT_TRUE(part.Header("content-type").starts_with("image/png;")) << part.Header("content-type");
        }
    }
}

// Every file of the user's tree and its bytes: what a request may not change.
// Every file but the message index, whose marks are looked at on their own.
std::map<std::string, std::string> TreeSnapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Any file whose name begins with the index name is skipped, because opening a page
        // changes its seen marks.
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with(mailindex::kIndexFileName)) continue;
        files[entry.path().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
}

// An HTML body as a mail sends it; `origin` stands for the host's own address.
struct PageAttack {
    const char* what;
    std::string subject;
    std::string html;
    // When left empty, the test uses "page<row>@attacker.example".
    std::string messageId = {};
};

std::vector<PageAttack> PageAttacks() {
    // ORIGIN in a row is replaced with the server's address, so those links point at the live
    // server.
    return {
        {"script", "s", "<script>alert(1)</script><SCRIPT SRC=//evil.example/x.js></SCRIPT>"},
        {"handlers", "s", "<p onclick=alert(1) OnMouseOver='x()'>a</p><img src=x onerror=alert(1)><body onload=x()>"},
        {"script addresses", "s",
         "<a href=\"javascript:alert(1)\">a</a><a href=\" j&#x61;vascript:alert(1)\">b</a>"
         "<a href=\"jav\tascript:x()\">c</a><a href=\"vbscript:x\">d</a>"
         "<a href=\"data:text/html,<script>x</script>\">e</a>"
         "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">"},
        {"forms", "s", "<form action=\"ORIGIN/x/user\" method=post><input name=TYPE value=SAVEUSER>"
                       "<button formaction=\"ORIGIN/x/user\">go</button></form>"},
        {"refresh and base", "s", "<meta http-equiv=refresh content=\"0;url=ORIGIN/x/user?TYPE=SAVEUSER\">"
                                  "<base href=\"http://evil.example/\"><a href=\"x\">relative</a>"},
        {"frames and objects", "s", "<iframe src=\"ORIGIN/x/user?TYPE=USER&USER=taro\"></iframe>"
                                    "<object data=x></object><embed src=x><svg><script>x()</script></svg>"},
        {"style tricks", "s",
         "<style>body{background:url(http://evil.example/o)}</style>"
         "<div style=\"position:fixed;top:0;left:0;width:100%;height:100%;background:url(//evil.example/x)\">over</div>"
         "<p style=\"color: red; background-image: u\\72l(x); width: expression(alert(1))\">c</p>"
         "<link rel=stylesheet href=//evil.example/c.css>"},
        {"remote images tell the sender", "s", "<img src=\"http://evil.example/track.gif\"><img src=//evil.example/t>"},
        {"links that would change data", "s",
         "<a href=\"ORIGIN/x/user?TYPE=SAVEUSER&USER=taro&EMAIL=evil%40example&POP301=evil.example\">save</a>"
         "<a href=\"ORIGIN/x/receive?TYPE=RECEIVE&USER=taro\">fetch</a>"
         "<a href=\"ORIGIN/x/book?TYPE=DELETE&USER=taro&NAME=x\">book</a>"
         "<a href=\"ORIGIN/logout\">logout</a><img src=\"ORIGIN/x/user?TYPE=SAVEUSER&USER=taro&EMAIL=img%40x\">"},
        {"cid images naming the box's files", "s",
         "<img src=\"cid:summary.htm\"><img src=\"cid:../password.dat\"><img src=\"cid:%2e%2e%2fpassword.dat\">"
         "<img src=\"summary.htm\"><img src=\"/x/user?TYPE=SHOWATTACH&USER=taro&BOX=IN&FILE=counter.dat\">"},
        {"markup in the subject", "<script>alert('subject')</script>\"><img src=x onerror=alert(1)>--><!--",
         "<p>x</p>"},
        {"markup and references in the Message-ID", "s", "<p>x</p>",
         "'\"><script>alert(1)</script>&amp;&quot;&#60;b&#62;@attacker.example"},
        {"markup in an encoded subject", "=?utf-8?B?PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==?= &#60;b&#62;", "<p>x</p>"},
    };
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// What in a page served could run, load or send: markup, handler attributes,
// and addresses other than the web, mail, the page itself, raster data images
// and the part files the build linked.
std::vector<std::string> PageFaults(const std::string& page) {
    std::vector<std::string> faults;
    // Tags are searched in a lowercased copy. The regexes use icase on the original instead.
    const std::string lower = ToLower(page);
    for (const char* markup : {"<script", "<iframe", "<frame", "<object", "<embed", "<form", "<input", "<button",
                               "<meta", "<base", "<link", "<style", "<svg", "<math", "<applet", "<template"})
        if (lower.find(markup) != std::string::npos) faults.push_back(std::string("markup ") + markup);
    // This matches any of these attributes inside a tag, after whitespace, so handlers in any case
    // and loading attributes count.
    static const std::regex handler("<[^>]*\\s(on[a-z]+|formaction|action|srcdoc|background|http-equiv)\\s*=",
                                    std::regex::icase);
    if (std::regex_search(page, handler)) faults.push_back("handler or loading attribute");
    // Only double-quoted href and src values are examined.
    static const std::regex address("\\s(href|src)\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), address); it != std::sregex_iterator(); ++it) {
        const std::string attribute = ToLower((*it)[1].str());
        const std::string value = ToLower((*it)[2].str());
        // The web case applies to href only, so an http src, such as a remote image, is still
        // reported.
        const bool web = attribute == "href" && (value.starts_with("http://") || value.starts_with("https://") ||
                                                 value.starts_with("mailto:") || value.starts_with("#"));
        // The value has been lowercased, so these prefixes are written in lower case and with
        // "&amp;".
        const bool partFile = value.starts_with("/x/user?type=showattach&amp;user=taro&amp;box=in&amp;file=") ||
                              value.starts_with("/x/user?type=message&amp;user=taro&amp;box=in&amp;file=");
        // Only PNG data images are allowed. An svg data image in a src is reported.
        const bool rasterData = attribute == "src" && value.starts_with("data:image/png");
        if (!web && !partFile && !rasterData) faults.push_back(attribute + "=\"" + value + "\"");
    }
    static const std::regex style("style\\s*=\\s*\"([^\"]*)\"", std::regex::icase);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), style); it != std::sregex_iterator(); ++it) {
        const std::string value = ToLower((*it)[1].str());
        // The backslash catches CSS escapes such as "u\72l". One style value can add several
        // faults.
        for (const char* bad : {"url", "expression", "position", "\\", "@import"})
            if (value.find(bad) != std::string::npos) faults.push_back("style " + value);
    }
    return faults;
}

// The check finds what it is there for.
TEST(HostileBoxPageCheck, FindsWhatCouldRun) {
    for (const char* bad : {"<ScRiPt>", "<p onclick=\"x\">", "<a href=\"javascript:x\">", "<img src=\"//evil/x\">",
                            "<a href=\"/x/user?TYPE=SAVEUSER\">", "<p style=\"position: fixed\">",
                            "<img src=\"data:image/svg+xml,x\">", "<div background=\"x\">"})
        EXPECT_FALSE(PageFaults(bad).empty()) << bad;
    // The allowed forms must pass: an https link, a PNG data image, a plain colour, and escaped
    // markup as text.
    EXPECT_TRUE(PageFaults("<a href=\"https://x.jp/\">a</a><img src=\"data:image/png;base64,AA==\">"
                           "<p style=\"color: red\">&lt;script&gt;</p>")
                    .empty());
}

TEST_F(HostileBoxTest, MessagePagesRunNothingAndTheirLinksChangeNothing) {
    const std::vector<PageAttack> attacks = PageAttacks();
    std::vector<std::string> pages;
    for (size_t row = 0; row < attacks.size(); ++row) {
        // The same replacement is applied to every row, so each ORIGIN link targets this server.
        const std::string html = Replaced(attacks[row].html, "ORIGIN", server.Origin());
        const std::string id = attacks[row].messageId.empty() ? "page" + std::to_string(row) + "@attacker.example"
                                                              : attacks[row].messageId;
        // Every mail also carries a part with Content-ID and filename summary.htm. A cid reference
        // or that file name must not reach the box's summary.
        const std::string parts =
            Part("Content-Type: text/html; charset=utf-8", html) +
            Part("Content-Type: text/plain\r\nContent-ID: <summary.htm>\r\nContent-Disposition: inline; "
                 "filename=\"summary.htm\"",
                 "cid part");
        const std::string stored = Store(box, id, kDate, Mail(id, kDate, attacks[row].subject, parts));
        pages.push_back(stored.substr(0, stored.size() - 4) + ".htm");
    }
    ASSERT_EQ(Build(), int(attacks.size())) << Tessivar_LastError();
    // Written after the build, so the snapshot holds the account file and any request that rewrote
    // it would show.
    WriteWholeFile(user + "/password.dat", "account\r\n");
    EXPECT_TRUE(ReadWholeFile(box + "summary.htm").starts_with("<html><body")) << "a cid part named summary.htm";

    const std::string summary = server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN", cookie).body;
    for (const std::string& fault : PageFaults(summary)) ADD_FAILURE() << "summary: " << fault;
    // The subject's markup must appear escaped in the listing, not removed.
    EXPECT_NE(summary.find("&lt;script&gt;alert"), std::string::npos) << summary;
    // The sorted listing is built apart from the default one, so it is checked as well.
    const std::string sorted = server.Get("/x/user?TYPE=SUMMARY&USER=taro&BOX=IN&SORT=2&ORDER=0", cookie).body;
    for (const std::string& fault : PageFaults(sorted)) ADD_FAILURE() << "sorted summary: " << fault;

    // Taken before any page is opened, so the comparison covers every later request.
    const auto before = TreeSnapshot(user);
    std::vector<std::string> hostLinks;
    for (size_t row = 0; row < attacks.size(); ++row) {
        SCOPED_TRACE(attacks[row].what);
        // Encoded because the Message-ID row puts quotes, "<" and "&" into the stored name.
        const HttpResponse shown = Get("MESSAGE", Encoded(pages[row]));
        ASSERT_EQ(shown.status, 200);
        for (const std::string& fault : PageFaults(shown.body)) ADD_FAILURE() << fault << "\n" << shown.body;
        // The head names the stored file as text: read back, it is that name.
        const size_t head = shown.body.find("<h2>");
        ASSERT_NE(head, std::string::npos);
        // The text between <h2> and </h2> is the escaped stored name.
        const std::string named = shown.body.substr(head + 4, shown.body.find("</h2>") - head - 4);
        // "&amp;" is decoded last, so a literal "&quot;" in a name, served as "&amp;quot;", comes
        // back as "&quot;" rather than a quote.
        EXPECT_EQ(Replaced(Replaced(named, "&quot;", "\""), "&amp;", "&"),
                  pages[row].substr(0, pages[row].size() - 4) + ".eml");
        // Only absolute links to the test host are collected. The path and query are kept, with
        // "&amp;" decoded as a browser would decode it.
        static const std::regex href("href=\"(http://127\\.0\\.0\\.1:[0-9]+)([^\"]*)\"");
        for (auto it = std::sregex_iterator(shown.body.begin(), shown.body.end(), href); it != std::sregex_iterator();
             ++it)
            hostLinks.push_back(Replaced((*it)[2].str(), "&amp;", "&"));
    }
    // A user who follows every link of the host a mail holds changes nothing.
    EXPECT_GE(hostLinks.size(), 4u);
    for (const std::string& link : hostLinks) {
        const HttpResponse followed = server.Get(link, cookie);
        // A command of an extension is refused; the logout link only offers its form.
        if (link.starts_with("/x/")) {
            EXPECT_NE(followed.status, 200) << link << ": " << followed.body.substr(0, 200);
        }
    }
    // No followed link may have changed any file of the user's tree outside the index.
    EXPECT_TRUE(TreeSnapshot(user) == before) << "a link of a mail changed the user's data";
    // Opening them marked them seen, the one change reading makes; no link flagged one or marked it unread.
    const auto index = mailindex::MailIndex::Open(user);
    ASSERT_TRUE(index);
    mailindex::ListResult listed;
    mailindex::ListOptions all;
    all.pageSize = mailindex::kMaxPageSize;
    ASSERT_TRUE(index->List("in", all, listed)) << index->LastError();
    EXPECT_EQ(listed.total, int64_t(attacks.size()));
    // Every message was opened once, so none is unread. Any other mark would have come from a
    // link.
    EXPECT_EQ(listed.unread, 0);
    for (const mailindex::MessageRow& row : listed.rows) EXPECT_FALSE(row.flagged || row.answered) << row.file;
    // The session must still be valid, so the logout link did not end it.
    EXPECT_EQ(server.Get("/x/user?TYPE=USER&USER=taro", cookie).status, 200) << "still logged in";
}

}  // namespace
}  // namespace kovax::userpages
