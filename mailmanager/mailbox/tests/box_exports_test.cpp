/*
 * Tests the box exports Tessivar_GenerateHTML, Tessivar_MakeSortedSummary and
 * Tessivar_WriteToFiles by running them on real temporary directories and reading back what they
 * write. The Box helper owns one directory and uses it as both the message source and the page
 * directory. Each test adds .eml files, calls Generate or Sort, and then checks message pages,
 * attachment files, summary rows, the four-byte counter and Tessivar_LastError. Fixture messages
 * come from files on disk, and the Message, WithAttachment and WithCidImage helpers build others
 * inline with CRLF line ends.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/tessivar.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::mailbox {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;

// Each of these formats takes one %s. The tests look for "<h2>" and "/q?TYPE=SHOWATTACH&FILE=" in
// the output to show that the call's own formats were applied.
const char* const kPageHead = "<h2>%s</h2>";
const char* const kLink = "/q?BOX=IN&FILE=%s";
const char* const kAttachmentLink = "/q?TYPE=SHOWATTACH&FILE=%s";

// Reads a whole fixture file from the directory named by the KOVAX_FIXTURES macro.
std::string Fixture(const std::string& name) {
    return ReadWholeFile(std::string(KOVAX_FIXTURES) + "/" + name);
}

// Builds a header block with CRLF line ends. An empty date leaves out the Date line entirely. The
// default rest starts with the blank line that ends the header, so a caller passing its own rest
// must supply any further header lines followed by that blank line. For example, Message("x", "",
// "s") gives "From: x\r\nSubject: s\r\n\r\nHello.\r\n".
std::string Message(const std::string& from, const std::string& date, const std::string& subject,
                    const std::string& rest = "\r\nHello.\r\n") {
    std::string text = "From: " + from + "\r\n";
    if (!date.empty()) text += "Date: " + date + "\r\n";
    return text + "Subject: " + subject + "\r\n" + rest;
}

// A message with one attachment named `name`.
std::string WithAttachment(const std::string& subject, const std::string& name,
                           const std::string& content = "<p>planted</p>") {
    // The name goes into both the Content-Type name and the Content-Disposition filename. The
    // default content "<p>planted</p>" is the marker that later tests search for to find where the
    // part was written.
    return Message("a@example.jp", "Sat, 07 Feb 1998 00:25:33 +0900", subject,
                   "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                   "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
                   "--b\r\nContent-Type: text/html; name=\"" + name + "\"\r\n"
                   "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" +
                   content + "\r\n--b--\r\n");
}

// A fresh temporary box for each test. dir_ ends with a slash, like every directory passed to the
// exports in this file.
class Box {
public:
    // tmp_ is declared before dir_, so it is constructed first and Path() is valid when dir_ is
    // initialised; reordering the fields would break this.
    Box() : dir_(tmp_.Path() + "/") {}
    const std::string& Dir() const { return dir_; }
    std::string File(const std::string& name) const { return tmp_.File(name); }
    std::string Read(const std::string& name) const { return ReadWholeFile(File(name)); }
    void Add(const std::string& name, const std::string& text) const { tmp_.Write(name, text); }
    std::vector<std::string> Names() const { return SortedNames(tmp_.Path()); }

    // The same directory serves as source and page directory. The return value is the number of
    // message pages written during this call.
    int32_t Generate() const {
        return Tessivar_GenerateHTML(dir_.c_str(), dir_.c_str(), "*.eml", kPageHead, kLink, kAttachmentLink);
    }
    // As the tests below show, field 1 sorts by From and field 2 by Subject, while 0, 3 and other
    // values sort by date. Order 0 is ascending and 1 descending; order 2 writes a summary with no
    // rows.
    int32_t Sort(int32_t field, int32_t order) const {
        return Tessivar_MakeSortedSummary(dir_.c_str(), dir_.c_str(), "*.eml", kLink, field, order);
    }

    // Expects exactly four bytes and assembles them little-endian by walking from the last byte
    // down. For example, bytes B5 00 00 00 give 0xB5 = 181.
    uint32_t Counter() const {
        const std::string bytes = Read("counter.dat");
        EXPECT_EQ(bytes.size(), 4u);
        uint32_t value = 0;
        for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[i]);
        return value;
    }

    // Sum of the sizes of the files in the box except the counter itself.
    uint64_t FilesSize() const {
        uint64_t total = 0;
        for (const std::string& name : Names()) {
            struct stat st {};
            // Skips counter.dat and every entry that is not a regular file; stat fails on a
            // dangling symlink, so one is not counted.
            if (name != "counter.dat" && ::stat(File(name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_size);
        }
        return total;
    }

    // The summary's rows between its head and its tail, in file order.
    std::vector<std::string> Rows() const {
        // Each row starts at "<!--" and runs to the next CRLF. If no CRLF follows, substr clamps
        // the length and takes the rest of the page. Any "<!--" in the head would also count as a
        // row, and the empty-box tests expect none.
        std::vector<std::string> rows;
        const std::string page = Read("summary.htm");
        for (size_t at = page.find("<!--"); at != std::string::npos; at = page.find("<!--", at + 1))
            rows.push_back(page.substr(at, page.find("\r\n", at) - at));
        return rows;
    }

private:
    ScopedTempDir tmp_;
    std::string dir_;
};

// Turns each LF into CRLF without looking for an existing CR, so input that already holds "\r\n"
// would become "\r\r\n".
std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// With no messages the summary is a fixed 181-byte page, and the counter equals that size because
// counter.dat does not count itself.
TEST(GenerateHtml, EmptyBoxGivesTheFixedSummaryAndItsSize) {
    Box box;
    EXPECT_EQ(box.Generate(), 0);
    EXPECT_EQ(box.Read("summary.htm").size(), 181u);
    EXPECT_EQ(box.Counter(), 181u) << "the counter counts the summary and not itself";
    EXPECT_EQ(box.Names(), (std::vector<std::string>{"counter.dat", "summary.htm"}));
    EXPECT_STREQ(Tessivar_LastError(), "");
}

TEST(GenerateHtml, WritesMissingPagesOnlyAndRebuildsTheSameSummary) {
    Box box;
    box.Add("19980207002533_a@x.eml", Fixture("plain.eml"));
    box.Add("20261215093000_b@x.eml", Fixture("mixed.eml"));
    box.Add("20261215093001_c@x.eml", Fixture("nested.eml"));
    box.Add("notes.txt", "not a message");
    // notes.txt does not match *.eml, so only the three messages get pages.
    EXPECT_EQ(box.Generate(), 3);
    for (const char* page : {"19980207002533_a@x.htm", "20261215093000_b@x.htm", "20261215093001_c@x.htm"})
        EXPECT_TRUE(Contains(box.Read(page), "<h2>")) << page;
    EXPECT_TRUE(Contains(box.Read("20261215093000_b@x.htm"), "/q?TYPE=SHOWATTACH&FILE=data.zip"))
        << "attachments link through the box's format";
    EXPECT_FALSE(box.Read("data.zip").empty()) << "attachment files go into the box";
    EXPECT_EQ(box.Rows().size(), 3u);
    // The counter equals the total size of every file in the box: messages, pages, attachments,
    // the summary and notes.txt.
    EXPECT_EQ(box.Counter(), box.FilesSize());

    const std::string summary = box.Read("summary.htm");
    const std::string counter = box.Read("counter.dat");
    // With every page present, a second run writes nothing and rebuilds a byte-identical summary
    // and counter.
    EXPECT_EQ(box.Generate(), 0) << "every message has its page";
    EXPECT_EQ(box.Read("summary.htm"), summary);
    EXPECT_EQ(box.Read("counter.dat"), counter);

    // A missing or empty page is written again and counted.
    ASSERT_EQ(::unlink(box.File("19980207002533_a@x.htm").c_str()), 0);
    box.Add("20261215093000_b@x.htm", "");
    // Both the deleted page and the empty one count as missing, so two pages are rewritten.
    EXPECT_EQ(box.Generate(), 2);
    // Summary rows come from the messages and not from their pages, so the summary is unchanged.
    EXPECT_EQ(box.Read("summary.htm"), summary);
    EXPECT_EQ(box.Counter(), box.FilesSize());
}

// A page that already exists is kept as it is, whatever it holds.
TEST(GenerateHtml, ExistingPageIsCurrentEvenWhenItIsAnother) {
    Box box;
    box.Add("k_a.eml", Fixture("plain.eml"));
    box.Add("k_a.htm", "kept");
    EXPECT_EQ(box.Generate(), 0);
    EXPECT_EQ(box.Read("k_a.htm"), "kept");
}

TEST(GenerateHtml, SummaryRowsShowTheFieldsOfEachMessage) {
    Box box;
    // The expected rows below show how fields are rendered. From shows the display name, or the
    // bare address without angle brackets. The date is cut to minutes. The subject is
    // HTML-escaped, and a folded header's CRLF plus space becomes two spaces.
    box.Add("1.eml", Message("Taro <taro@example.jp>", "Sat, 07 Feb 1998 00:25:33 +0900", "a <b> & \"c\""));
    box.Add("2.eml", Message("<jiro@example.jp>", "", "folded\r\n line"));
    box.Add("3.eml", Message("x@example.jp", "Mon, 2 Sep 2026 10:11:12 +0000", "s"));
    box.Generate();
    std::vector<std::string> rows = box.Rows();
    // Rows come in file order, and both lists are sorted so that the listing order does not
    // matter.
    std::sort(rows.begin(), rows.end());
    // 2.eml has no Date, so its key is the current local year followed by "010".
    const std::string year = std::to_string(1900 + [] {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        return local.tm_year;
    }());
    std::vector<std::string> expected{
                        "<!--19980207002533 --><tr><td width=25%>Taro</td><td width=25%>Sat, 07 Feb 1998 00:25</td>"
                        "<td><a href=\"/q?BOX=IN&FILE=1.htm\" target=\"message\">a &lt;b&gt; &amp; &quot;c&quot;"
                        "</a></td></tr>",
                        "<!--" + year + "010 --><tr><td width=25%>jiro@example.jp</td><td width=25%></td>"
                        "<td><a href=\"/q?BOX=IN&FILE=2.htm\" target=\"message\">folded  line</a></td></tr>",
                        "<!--20260902101112 --><tr><td width=25%>x@example.jp</td><td width=25%>"
                        "Mon, 2 Sep 2026 10:11</td><td><a href=\"/q?BOX=IN&FILE=3.htm\" target=\"message\">s"
                        "</a></td></tr>"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

// A missing source directory is not an error: it gives the empty 181-byte summary and a count of
// 0.
TEST(GenerateHtml, MissingBoxGivesAnEmptySummary) {
    Box box;
    const std::string missing = box.Dir() + "nothing/";
    EXPECT_EQ(Tessivar_GenerateHTML(missing.c_str(), box.Dir().c_str(), "*.eml", "", "%s", "%s"), 0);
    EXPECT_EQ(box.Read("summary.htm").size(), 181u);
    EXPECT_EQ(box.Counter(), 181u);
}

TEST(GenerateHtml, UnreadableMessageIsLeftOutAndTheRestIsBuilt) {
    Box box;
    box.Add("good.eml", Fixture("plain.eml"));
    // gone.eml is a dangling symlink. It matches the pattern but cannot be read, so it is left out
    // and named in the last error, while good.eml is still built.
    ASSERT_EQ(::symlink(box.File("vanished").c_str(), box.File("gone.eml").c_str()), 0);
    EXPECT_EQ(box.Generate(), 1);
    EXPECT_EQ(box.Rows().size(), 1u);
    EXPECT_TRUE(Contains(box.Read("good.htm"), "<h2>"));
    EXPECT_TRUE(Contains(Tessivar_LastError(), "gone.eml")) << Tessivar_LastError();
}

TEST(GenerateHtml, SummaryThatCannotBeWrittenIsReported) {
    Box box;
    box.Add("good.eml", Fixture("plain.eml"));
    const std::string nowhere = box.Dir() + "missing/";
    // The page directory does not exist. The call returns 0 and reports that path. The source is
    // the box itself, so good.eml still has no page afterwards.
    EXPECT_EQ(Tessivar_GenerateHTML(box.Dir().c_str(), nowhere.c_str(), "*.eml", "", "%s", "%s"), 0);
    EXPECT_TRUE(Contains(Tessivar_LastError(), "missing/")) << Tessivar_LastError();
    // good.eml's page is now written, and the successful call clears the error text.
    EXPECT_EQ(box.Generate(), 1);
    EXPECT_STREQ(Tessivar_LastError(), "") << "a call that succeeds clears the failure";
}

// A sender names attachments after the box's own files: a message file (which
// would add a message to the box or replace one), another message's page, and
// the summary. Each lands beside them under a name of its own.
TEST(GenerateHtml, AttachmentsNeverTakeTheNamesOfTheBoxFiles) {
    // Each clashing attachment keeps its name with ".txt" appended. K_VICTIM.htm is moved even
    // though it differs from k_victim.htm only in case.
    Box box;
    const std::string victim = Fixture("plain.eml");
    box.Add("k_victim.eml", victim);
    box.Add("k_a.eml", WithAttachment("one", "k_victim.eml"));
    box.Add("k_b.eml", WithAttachment("two", "K_VICTIM.htm"));
    box.Add("k_c.eml", WithAttachment("three", "summary.htm"));
    box.Add("k_d.eml", WithAttachment("four", "other.eml"));
    // Five pages are written: k_victim plus the four messages that carry attachments.
    EXPECT_EQ(box.Generate(), 5);
    EXPECT_EQ(box.Read("k_victim.eml"), victim);
    EXPECT_FALSE(Contains(box.Read("k_victim.htm"), "planted"));
    EXPECT_FALSE(Contains(box.Read("summary.htm"), "planted"));
    for (const char* moved : {"k_victim.eml.txt", "K_VICTIM.htm.txt", "summary.htm.txt", "other.eml.txt"})
        EXPECT_TRUE(Contains(box.Read(moved), "planted")) << moved;
    EXPECT_TRUE(Contains(box.Read("k_d.htm"), "FILE=other.eml.txt")) << "the page links the file it wrote";
    // The moved names end in .txt and do not match *.eml, so no new message appears and rows stay
    // at five.
    EXPECT_EQ(box.Generate(), 0);
    EXPECT_EQ(box.Rows().size(), 5u) << "no attachment became a message";
}

// The page a later message will get ("DATEKEY_ID.htm", opened from that
// message's summary row) is reserved before the message arrives, in any case.
TEST(GenerateHtml, AttachmentsNeverTakeTheNamesOfMessagesToCome) {
    Box box;
    const char* const later = "20261215093001_later@x";
    box.Add("k_a.eml", WithAttachment("one", std::string(later) + ".htm"));
    box.Add("k_b.eml", WithAttachment("two", "20261215093001_LATER@X.HTM."));
    box.Add("k_c.eml", WithAttachment("three", std::string(later) + ".eml"));
    // The leading dot comes out as '-', as the expected name "-fennick-uidl-x.txt" shows.
    box.Add("k_d.eml", WithAttachment("four", ".fennick-uidl-x"));
    box.Add("k_e.eml", WithAttachment("five", "user.lock"));
    EXPECT_EQ(box.Generate(), 5);
    box.Add(std::string(later) + ".eml", Fixture("plain.eml"));
    EXPECT_EQ(box.Generate(), 1) << "the later message gets its page";
    EXPECT_FALSE(Contains(box.Read(std::string(later) + ".htm"), "planted"));
    EXPECT_TRUE(Contains(box.Read(std::string(later) + ".htm"), "<h2>"));
    for (const std::string& moved : {std::string(later) + ".htm.txt", std::string("20261215093001_LATER@X.HTM.txt"),
                                    std::string(later) + ".eml.txt", std::string("-fennick-uidl-x.txt"),
                                    std::string("user.lock.txt")})
        EXPECT_TRUE(Contains(box.Read(moved), "planted")) << moved;
    // The five attachment-carrying messages plus the later one.
    EXPECT_EQ(box.Rows().size(), 6u);
}

// Names of any length: a message file named with all 255 bytes a name may have
// still gets its page, an attachment named longer still gets its file, and a
// slash after a Shift-JIS lead byte never reaches the file system.
TEST(GenerateHtml, NamesOfAnyLengthAndShapeGetTheirFiles) {
    Box box;
    // 15 + 236 + 4 = 255 bytes.
    const std::string longMessage = "20261215093001_" + std::string(236, 'i') + ".eml";
    ASSERT_EQ(longMessage.size(), 255u);
    box.Add(longMessage, WithAttachment("long", std::string(300, 'a') + ".htm", "long content"));
    // A Shift-JIS lead byte followed by a slash. The lead byte and the slash are both dropped, so
    // the file is stored as evil.txt.
    box.Add("k_s.eml", WithAttachment("sjis", "\x82/evil.txt", "sjis content"));
    EXPECT_EQ(box.Generate(), 2) << Tessivar_LastError();
    EXPECT_STREQ(Tessivar_LastError(), "");
    const std::string page = box.Read(longMessage.substr(0, longMessage.size() - 3) + "htm");
    const size_t at = page.find("FILE=aaa");
    ASSERT_NE(at, std::string::npos) << page;
    // at + 5 skips "FILE=". The file name runs up to the closing quote of the href.
    const std::string file = page.substr(at + 5, page.find('"', at) - at - 5);
    // The 304-byte attachment name is shortened below 247 bytes.
    EXPECT_LT(file.size(), 255u - 8u);
    // The written part gains a trailing CRLF.
    EXPECT_EQ(box.Read(file), "long content\r\n");
    EXPECT_EQ(box.Read("evil.txt"), "sjis content\r\n");
    EXPECT_TRUE(Contains(box.Read("k_s.htm"), "FILE=evil.txt"));
}

// Numbering goes on past the numbered files the box already holds.
TEST(GenerateHtml, NumberingContinuesPastTheBoxesFiles) {
    Box box;
    box.Add("image.png", "one");
    box.Add("image_9.png", "nine");
    box.Add("k_1.eml", WithAttachment("first", "image.png", "new"));
    EXPECT_EQ(box.Generate(), 1);
    // image.png and image_9.png already exist, so numbering resumes after the highest suffix and
    // the new file takes image_10.png.
    EXPECT_TRUE(Contains(box.Read("k_1.htm"), "FILE=image_10.png"));
    EXPECT_EQ(box.Read("image_10.png"), "new\r\n");
    EXPECT_EQ(box.Read("image.png"), "one");
}

// Mail often carries attachments of one name ("image001.png"): each message of
// the box keeps its own file and its page links that one.
TEST(GenerateHtml, AttachmentsOfOneNameKeepAFileEach) {
    Box box;
    box.Add("k_1.eml", WithAttachment("first", "image.htm", "first content"));
    box.Add("k_2.eml", WithAttachment("second", "image.htm", "second content"));
    EXPECT_EQ(box.Generate(), 2);
    for (const char* message : {"k_1", "k_2"}) {
        const std::string page = box.Read(std::string(message) + ".htm");
        // Which message owns image.htm depends on listing order, so each page's link is followed
        // rather than assumed.
        const size_t at = page.find("FILE=image");
        ASSERT_NE(at, std::string::npos) << message;
        const std::string file = page.substr(at + 5, page.find('"', at) - at - 5);
        EXPECT_TRUE(Contains(box.Read(file), message == std::string("k_1") ? "first content" : "second content"))
            << message << " links " << file;
    }
    // Adding the two booleans gives 0 only when both image.htm and image_2.htm are non-empty.
    EXPECT_EQ(box.Read("image.htm").empty() + box.Read("image_2.htm").empty(), 0);

    // A page written again takes a free name too, and the other page's file stays.
    const std::string first = box.Read("image.htm");
    // k_2's attachment is written again under a free name when its page is rebuilt, so image.htm
    // stays as it was whichever message owns it.
    ASSERT_EQ(::unlink(box.File("k_2.htm").c_str()), 0);
    EXPECT_EQ(box.Generate(), 1);
    EXPECT_EQ(box.Read("image.htm"), first);
}

// An Outlook signature: the HTML body shows its logo, which is a part of the
// message, through `src="cid:..."`; the HTML is quoted-printable.
std::string WithCidImage(const std::string& subject, const std::string& imageName, const std::string& base64) {
    // The HTML part is quoted-printable: =3D decodes to '=', and the "=\r\n" soft break splits the
    // first cid across two lines. The second img names a cid that no part carries. imageName is
    // raw Content-Disposition parameter text, so callers can pass either filename= or the RFC 2231
    // filename*= form.
    return Message("a@example.jp", "Mon, 14 Dec 2026 10:00:00 +0900", subject,
                   "MIME-Version: 1.0\r\n"
                   "Content-Type: multipart/related; boundary=\"r\"; type=\"multipart/alternative\"\r\n\r\n"
                   "--r\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                   "--a\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nRegards\r\n"
                   "--a\r\nContent-Type: text/html; charset=us-ascii\r\n"
                   "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                   "<p>Regards</p><img width=3D\"120\" src=3D\"cid:image001.png@01DA2F3A=\r\n"
                   ".5B6C7D80\"><img src=3D\"cid:gone@x\">\r\n"
                   "--a--\r\n"
                   "--r\r\nContent-Type: image/png\r\n"
                   "Content-Disposition: inline; " + imageName + "\r\n"
                   "Content-ID: <image001.png@01DA2F3A.5B6C7D80>\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + base64 + "\r\n--r--\r\n");
}

// The logo's src is the link the attachment list would give its file, in the
// installation's format as the page templates write it (HTML attribute text),
// and that file holds that message's logo.
TEST(GenerateHtml, CidImagesLinkTheirPartFiles) {
    Box box;
    box.Add("o_1.eml", WithCidImage("first", "filename=\"image001.png\"", "TE9HTy1PTkU="));
    box.Add("o_2.eml", WithCidImage("second", "filename=\"image001.png\"", "TE9HTy1UV08="));
    box.Add("o_3.eml", WithCidImage("photo", "filename*=UTF-8''%E5%86%99%E7%9C%9F.png", "UEhPVE8="));
    // Written as HTML attribute text with &amp;, and the test expects it unchanged inside src.
    const char* const format = "/x/user?TYPE=SHOWATTACH&amp;BOX=IN&amp;FILE=%s";
    ASSERT_EQ(Tessivar_GenerateHTML(box.Dir().c_str(), box.Dir().c_str(), "*.eml", kPageHead, kLink, format), 3)
        << Tessivar_LastError();
    struct Case {
        const char* page;
        std::string src, file, content;
    };
    // Which of the first two takes the plain name depends on the listing order.
    const bool firstPlain = Contains(box.Read("o_1.htm"), "FILE=image001.png\"");
    const Case cases[] = {
        {"o_1.htm", firstPlain ? "image001.png" : "image001_2.png", "", "LOGO-ONE"},
        {"o_2.htm", firstPlain ? "image001_2.png" : "image001.png", "", "LOGO-TWO"},
        // A Shift-JIS name goes as %XX, the bytes a Shift-JIS page's query sends.
        {"o_3.htm", "%8E%CA%90^.png", "\x8e\xca\x90^.png", "PHOTO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string page = box.Read(c.page);
        // The img tag is rewritten with src first and the decoded width after it.
        EXPECT_TRUE(Contains(page, "<p>Regards</p><img src=\"/x/user?TYPE=SHOWATTACH&amp;BOX=IN&amp;FILE=" + c.src +
                                       "\" width=\"120\">"))
            << page;
        // An empty file field means the stored name is the same as the src suffix.
        EXPECT_EQ(box.Read(c.file.empty() ? c.src : c.file), c.content);
        // An unresolved cid becomes placeholder text instead of a link.
        EXPECT_TRUE(Contains(page, "[image: cid:gone@x]")) << "a cid of no part is not loaded";
    }
}

// Two boxes built at once on two threads: each page links attachments through
// its own call's format, whatever the other call assigns meanwhile.
TEST(GenerateHtml, ConcurrentCallsKeepTheirOwnLinkFormats) {
    // Thirty copies of mixed.eml per box give the two threads time to overlap. Each page must
    // carry its own call's prefix before "data", the start of the data.zip attachment name.
    Box one, two;
    for (int i = 0; i < 30; ++i) {
        one.Add("m" + std::to_string(i) + ".eml", Fixture("mixed.eml"));
        two.Add("m" + std::to_string(i) + ".eml", Fixture("mixed.eml"));
    }
    int32_t countOne = 0, countTwo = 0;
    std::thread a([&] {
        countOne = Tessivar_GenerateHTML(one.Dir().c_str(), one.Dir().c_str(), "*.eml", "", "%s", "ONE?%s");
    });
    std::thread b([&] {
        countTwo = Tessivar_GenerateHTML(two.Dir().c_str(), two.Dir().c_str(), "*.eml", "", "%s", "TWO?%s");
    });
    a.join();
    b.join();
    EXPECT_EQ(countOne, 30);
    EXPECT_EQ(countTwo, 30);
    for (int i = 0; i < 30; ++i) {
        const std::string page = "m" + std::to_string(i) + ".htm";
        EXPECT_TRUE(Contains(one.Read(page), "ONE?data")) << page;
        EXPECT_TRUE(Contains(two.Read(page), "TWO?data")) << page;
    }
}

class SortedSummary : public ::testing::Test {
protected:
    void SetUp() override {
        // The three messages are chosen so that each field gives a different order. Dates run 2,
        // 1, 3; display names are Bob, alice and none; subjects are beta, Alpha and gamma.
        box_.Add("1.eml", Message("Bob <b@x>", "Tue, 01 Sep 1998 10:00:00 +0900", "beta"));
        box_.Add("2.eml", Message("alice <a@x>", "Mon, 31 Aug 1998 10:00:00 +0900", "Alpha"));
        box_.Add("3.eml", Message("<z@x>", "Wed, 02 Sep 1998 10:00:00 +0900", "gamma"));
    }
    // The page each summary row links to, in file order.
    std::vector<std::string> Order() const {
        std::vector<std::string> pages;
        for (const std::string& row : box_.Rows()) {
            // +5 skips "FILE=". The page name ends at the closing quote of the href.
            const size_t at = row.find("FILE=") + 5;
            pages.push_back(row.substr(at, row.find('"', at) - at));
        }
        return pages;
    }
    Box box_;
};

TEST_F(SortedSummary, OrdersByEachFieldBothWays) {
    using Pages = std::vector<std::string>;
    EXPECT_EQ(box_.Sort(2, 0), 0);
    // Lower-cased, Alpha < beta < gamma gives 2, 1, 3. A plain byte compare would still put 'A'
    // (0x41) first, but the head must underline Subject.
    EXPECT_EQ(Order(), (Pages{"2.htm", "1.htm", "3.htm"})) << "subjects compare lower-cased";
    EXPECT_TRUE(Contains(box_.Read("summary.htm"), "<h3>Date</h3></td><td><h3><u>Subject</u></h3>"));
    EXPECT_EQ(box_.Sort(2, 1), 0);
    EXPECT_EQ(Order(), (Pages{"3.htm", "1.htm", "2.htm"}));
    // The From key is the display name: a From without one sorts first.
    EXPECT_EQ(box_.Sort(1, 0), 0);
    // alice sorts before Bob. A case-sensitive compare would put 'B' (0x42) before 'a' (0x61), so
    // the From key also compares without case.
    EXPECT_EQ(Order(), (Pages{"3.htm", "2.htm", "1.htm"}));
    EXPECT_TRUE(Contains(box_.Read("summary.htm"), "<h3><u>From</u></h3>"));
    // Fields 0, 3 and any unknown value fall back to ascending date: Aug 31, Sep 1, Sep 2.
    for (int32_t field : {0, 3, 77}) {
        EXPECT_EQ(box_.Sort(field, 0), 0);
        EXPECT_EQ(Order(), (Pages{"2.htm", "1.htm", "3.htm"})) << field;
    }
    const std::string byDate = box_.Read("summary.htm");
    EXPECT_EQ(box_.Generate(), 3);
    // Only the leading bytes are compared, so the heads must match while the row text is not
    // checked.
    EXPECT_EQ(box_.Read("summary.htm").substr(0, 180), byDate.substr(0, 180)) << "the date head is the unsorted one";
}

TEST_F(SortedSummary, OtherOrderWritesNoRowsAndNoOtherFile) {
    // Order 2 writes the 181-byte summary with the Subject head underlined but no rows. No page or
    // counter.dat is created, as the name list shows.
    EXPECT_EQ(box_.Sort(2, 2), 0);
    const std::string summary = box_.Read("summary.htm");
    EXPECT_EQ(summary.size(), 181u);
    EXPECT_TRUE(Contains(summary, "<u>Subject</u>"));
    EXPECT_TRUE(box_.Rows().empty());
    EXPECT_EQ(box_.Names(), (std::vector<std::string>{"1.eml", "2.eml", "3.eml", "summary.htm"}));
}

TEST(SortedSummaryKeys, EqualKeysOrderByRowAndDoubleByteCharactersByValue) {
    Box box;
    const char* const date = "Tue, 01 Sep 1998 10:00:00 +0900";
    box.Add("1.eml", Message("Zed <z@x>", date, "s"));
    box.Add("2.eml", Message("Amy <a@x>", date, "s"));
    // Subjects: katakana A (0x8341), half-width kana A (0xB1), hiragana A (0x82A0).
    box.Add("3.eml", Message("c@x", "", "\x83\x41"));
    box.Add("4.eml", Message("c@x", "", "\xB1"));
    box.Add("5.eml", Message("c@x", "", "\x82\xA0"));
    box.Sort(3, 0);
    std::vector<std::string> rows = box.Rows();
    ASSERT_EQ(rows.size(), 5u);
    // Both messages share a date key, so the tie is broken by From, and Amy comes before Zed
    // although 1.eml is Zed.
    EXPECT_TRUE(Contains(rows[0], "Amy") && Contains(rows[1], "Zed")) << "same date: ordered by From";
    box.Sort(2, 0);
    rows = box.Rows();
    ASSERT_EQ(rows.size(), 5u);
    // The three dateless subjects come after "s" (0x73). Double-byte characters compare as 16-bit
    // values, so 0xB1 < 0x82A0 < 0x8341; a byte-wise compare would put 0x82 before 0xB1.
    EXPECT_TRUE(Contains(rows[2], "\xB1</a>"));
    EXPECT_TRUE(Contains(rows[3], "\x82\xA0</a>"));
    EXPECT_TRUE(Contains(rows[4], "\x83\x41</a>"));
}

TEST(WriteToFiles, ExportsEveryMessageAndReplacesTheFilesOnTheNextCall) {
    ScopedTempDir source, out;
    source.Write("a.eml", Fixture("plain.eml"));
    source.Write("b.eml", Fixture("mixed.eml"));
    const std::string from = source.Path() + "/", to = out.Path() + "/";
    // Each message gets a .hdr file, a .lst file and one file per part, all named after the
    // message file.
    EXPECT_EQ(Tessivar_WriteToFiles(from.c_str(), to.c_str(), "*.eml"), 2);

    // The list file: the header file's name, then what the per-message export lists.
    char list[256] = {};
    ScopedTempDir single;
    // The buffer is zeroed and its size is passed minus one, so the listing always stays
    // NUL-terminated.
    MailMessage_MailToFiles(source.File("b.eml").c_str(), (single.Path() + "/").c_str(), list, sizeof list - 1);
    EXPECT_EQ(ReadWholeFile(out.File("b.lst")), CrLf("b.hdr\n" + std::string(list)));
    const std::string mixed = Fixture("mixed.eml");
    // The header file holds the header lines up to and including the last header's CRLF, without
    // the blank line.
    EXPECT_EQ(ReadWholeFile(out.File("b.hdr")), mixed.substr(0, mixed.find("\r\n\r\n") + 2));
    const std::vector<std::string> names = SortedNames(out.Path());
    EXPECT_EQ(names, (std::vector<std::string>{"a.1.txt", "a.hdr", "a.lst", "b.1.1.txt", "b.hdr", "b.lst",
                                               "data.zip"}));

    // A stale list file is replaced on the next export, and the set of names stays the same.
    out.Write("b.lst", "stale");
    EXPECT_EQ(Tessivar_WriteToFiles(from.c_str(), to.c_str(), "*.eml"), 2);
    EXPECT_EQ(SortedNames(out.Path()), names);
    EXPECT_TRUE(ReadWholeFile(out.File("b.lst")).starts_with("b.hdr\r\n"));
    // A missing source directory exports nothing and returns 0.
    EXPECT_EQ(Tessivar_WriteToFiles((from + "none/").c_str(), to.c_str(), "*.eml"), 0);
}

// An inline forwarded message is exported with header and list files named
// after it; named like another message of the box, it must not replace that
// message's files.
TEST(WriteToFiles, ForwardedMessageNeverReplacesAnotherMessagesFiles) {
    ScopedTempDir source, out;
    const std::string plain = Fixture("plain.eml");
    source.Write("a.eml", plain);
    // The forwarded part is message/rfc822 named a.zzz, so its exported files are named a.zzz.*
    // and sit next to a.eml's a.hdr and a.lst.
    source.Write("b.eml", Message("x@example.jp", "", "fwd",
                                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                                  "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
                                  "--b\r\nContent-Type: message/rfc822; name=\"a.zzz\"\r\n"
                                  "Content-Disposition: inline; filename=\"a.zzz\"\r\n\r\n"
                                  "From: inner@example.jp\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n"));
    const std::string from = source.Path() + "/", to = out.Path() + "/";
    EXPECT_EQ(Tessivar_WriteToFiles(from.c_str(), to.c_str(), "*.eml"), 2);
    EXPECT_EQ(ReadWholeFile(out.File("a.hdr")), plain.substr(0, plain.find("\r\n\r\n") + 2));
    // a.lst still belongs to a.eml, starting with its own header file and its first text part.
    EXPECT_TRUE(ReadWholeFile(out.File("a.lst")).starts_with("a.hdr\r\na.1.txt"));
    EXPECT_TRUE(Contains(ReadWholeFile(out.File("a.zzz.hdr")), "Subject: inner"));
    EXPECT_TRUE(Contains(ReadWholeFile(out.File("b.lst")), "a.zzz.txt"));
}

}  // namespace
}  // namespace kovax::mailbox
