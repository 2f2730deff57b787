/*
 * These tests cover the writing of a parsed message's parts as files. Parsed first constructs a
 * MailMessage, which reads the header. It then calls ParseBody with its own EngineSettings, so
 * that FilesList, WriteHeaderFile and AttachmentNames work in a chosen directory. FilesList writes
 * one file per part and returns one line per part: the file name, followed by the part number in
 * brackets when the part carried a name of its own. AttachmentNames lists names without writing
 * anything. FilePart and TextPartHtml are also exercised directly on a message's root part, to
 * test file naming and HTML rendering.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/engine/engine_error.h"
#include "mailmanager/engine/file_names.h"
#include "mailmanager/engine/file_part.h"
#include "mailmanager/engine/mail_message.h"
#include "mailmanager/engine/tests/mime_test_support.h"
#include "mailmanager/engine/text_part.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using testing::FixturePath;

// A message parsed with its own settings: attachment files go to `dir`.
struct Parsed {
    // The settings go to ParseBody and not to the constructor. The files written later land under
    // attachmentDirectory, which every caller gives with a trailing slash.
    Parsed(const std::string& path, const std::string& dir) : message(path) {
        auto settings = std::make_shared<EngineSettings>();
        settings->attachmentDirectory = dir;
        message.ParseBody(0, -1, settings);
    }
    MailMessage message;
};

TEST(FilesList, NamesComeFromParametersAndNeverLeaveTheDirectory) {
    ScopedTempDir root;
    // The parts write into a subdirectory "box", so that any name escaping it would show up beside
    // it in the root.
    const std::string dir = root.File("box") + "/";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    Parsed names(FixturePath("names.eml"), dir);
    EXPECT_EQ(names.message.FilesList(),
              "pict.bmp(1.1)\n"
              "disp-name.pdf(1.2)\n"    // filename wins over name
              "names.1.3.txt\n"         // no name: made from the part number
              "boot.ini(1.4)\n"
              "evil.sh(1.5)\n"
              "evil.exe(1.6)\n"
              "names.1.7.bin(1.7)\n"    // ".." leaves nothing usable
              "\x95\x5c.txt(1.8)\n");   // encoded word decoded; its 0x5C is no separator
    // The root holding only "box" shows that no part's name led a file outside the attachment
    // directory.
    EXPECT_EQ(SortedNames(root.Path()), std::vector<std::string>{"box"});
    // Eight parts give eight files, including the ones whose names were generated.
    EXPECT_EQ(SortedNames(dir).size(), 8u);
    // A generated name is the message file's base name plus the part number plus an extension:
    // "names" and "1.3." give "names.1.3.txt". The body is copied with its CR LF kept.
    EXPECT_EQ(ReadWholeFile(dir + "names.1.3.txt"), "part 3\r\n");
}

TEST(FilesList, DecodesEachEncodingIntoItsFile) {
    ScopedTempDir dir;
    const std::string blob = ReadWholeFile(FixturePath("blob.bin"));
    // This guards the fixture itself: the decoded attachments below are compared against these 265
    // bytes.
    ASSERT_EQ(blob.size(), 265u);
    Parsed japanese(FixturePath("japanese.eml"), dir.Path() + "/");
    EXPECT_EQ(japanese.message.FilesList(),
              "japanese.1.1.txt\n\x8b\x63\x8e\x96\x98\x5e.txt(1.2)\nqp.txt(1.3)\nphoto.jpg(1.4)\n");
    // 7bit ISO-2022-JP: Shift-JIS with CR LF; quoted-printable: LF, a soft break joins.
    EXPECT_EQ(ReadWholeFile(dir.File("\x8b\x63\x8e\x96\x98\x5e.txt")),
              "\x88\xea\x8d\x73\x96\xda\r\n\x93\xf1\x8d\x73\x96\xda\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File("qp.txt")), "\x8e\x4f\x8d\x73\x96\xda\nlast");
    // The base64 body decodes to exactly the bytes of the blob fixture.
    EXPECT_EQ(ReadWholeFile(dir.File("photo.jpg")), blob);

    // A second message writes into the same directory. Only FilesList's side effect is needed, so
    // its returned list is ignored.
    Parsed mixed(FixturePath("mixed.eml"), dir.Path() + "/");
    mixed.message.FilesList();
    EXPECT_EQ(ReadWholeFile(dir.File("data.zip")), blob);
}

TEST(FilesList, InlineMessageGetsItsHeaderAndListFiles) {
    ScopedTempDir dir;
    Parsed forward(FixturePath("forward.eml"), dir.Path() + "/");
    // Both message parts become ".eml" files. Only 1.2 is expanded further, into the header and
    // list files checked below.
    EXPECT_EQ(forward.message.FilesList(), "forward.1.1.txt\nforward.1.2.eml\nforward.1.3.eml\n");
    // The list file uses CR LF. Part numbers inside the nested message restart from its own root,
    // so its part 1.1 gets the generated name "forward.1.2." + "1.1." + "txt", and "inner.bin" is
    // listed as (1.2).
    EXPECT_EQ(ReadWholeFile(dir.File("forward.1.2.lst")),
              "forward.1.2.hdr\r\nforward.1.2.1.1.txt\r\ninner.bin(1.2)\r\n");
    // The header file holds the nested message's header lines up to, but not including, the empty
    // line.
    EXPECT_EQ(ReadWholeFile(dir.File("forward.1.2.hdr")),
              "From: Jiro <jiro@example.jp>\r\nTo: Taro <taro@example.jp>\r\nSubject: Inner\r\n"
              "Date: Fri, 11 Dec 2026 07:00:00 +0900\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"in\"\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File("inner.bin")), std::string("\0\1\2", 3));
    // Without an inline disposition the message is a file and nothing more.
    EXPECT_FALSE(ReadWholeFile(dir.File("forward.1.3.eml")).empty());
    // The count is seven: forward.1.1.txt, the two .eml files, 1.2's .lst and .hdr,
    // forward.1.2.1.1.txt and inner.bin.
    EXPECT_EQ(SortedNames(dir.Path()).size(), 7u);
}

TEST(AttachmentNames, ListsAttachmentsAndImagesOfNestedMessagesTooAndWritesNothing) {
    ScopedTempDir dir;
    const std::pair<const char*, std::string> cases[] = {
        {"forward.eml", "inner.bin\n"},
        {"japanese.eml", "\x8b\x63\x8e\x96\x98\x5e.txt\nqp.txt\nphoto.jpg\n"},
        {"nested.eml", "pic.jpg\n"},
        {"plain.eml", ""},
    };
    for (const auto& [file, names] : cases) {
        Parsed parsed(FixturePath(file), dir.Path() + "/");
        // Only attachments and images are listed. Nested messages are searched too, as
        // forward.eml's "inner.bin" shows, while text parts without a file name are left out.
        EXPECT_EQ(parsed.message.AttachmentNames(), names) << file;
    }
    // The directory is still empty after all four messages, so AttachmentNames never writes a
    // file.
    EXPECT_TRUE(SortedNames(dir.Path()).empty());
}

TEST(PartFiles, AMissingAttachmentDirectoryIsAFileError) {
    ScopedTempDir dir;
    // The directory named in the settings does not exist. Both writing calls then throw
    // EngineError rather than returning a list or a name.
    Parsed mixed(FixturePath("mixed.eml"), dir.File("missing") + "/");
    EXPECT_THROW(mixed.message.FilesList(), EngineError);
    EXPECT_THROW(mixed.message.WriteHeaderFile("hdr"), EngineError);
}

TEST(PartFiles, HeaderFileOfAMessageWithoutExtensionNeverReplacesTheMessage) {
    ScopedTempDir dir;
    const std::string path = dir.Write("msg", "Subject: s\r\n\r\nbody\r\n");
    Parsed parsed(path, dir.Path() + "/");
    // The header file's name is the message file's name with ".hdr" appended, so a name without an
    // extension cannot collide with the message itself.
    EXPECT_EQ(parsed.message.WriteHeaderFile("hdr"), "msg.hdr");
    // The message file is checked byte for byte to show that writing the header file left it
    // untouched.
    EXPECT_EQ(ReadWholeFile(path), "Subject: s\r\n\r\nbody\r\n");
    EXPECT_EQ(ReadWholeFile(dir.File("msg.hdr")), "Subject: s\r\n");
}

// A multipart message whose parts carry the Content-Disposition lines given.
std::string WithParts(const std::vector<std::string>& dispositions) {
    // Every part is application/octet-stream, so only the disposition line varies between parts.
    // Part i's body is "part i" followed by CR LF, which lets each file be matched to its part.
    std::string text = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    for (size_t i = 0; i < dispositions.size(); ++i)
        text += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: " + dispositions[i] +
                "\r\n\r\npart " + std::to_string(i) + "\r\n";
    return text + "--b--\r\n";
}

// Names of any length become files whose temporary names fit a file name too;
// two long names alike up to the cut keep a file each.
TEST(FilesList, LongNamesFitWithTheirTemporaryNames) {
    ScopedTempDir dir;
    // Both names have 300 characters before their differing digit, so they must be cut to fit and
    // would be equal after the cut unless made distinct.
    const std::string prefix(300, 'a');
    std::string kanji;
    // Each "%E6%97%A5" is one three-byte UTF-8 character, so the RFC 2231 name is 360 bytes before
    // conversion.
    for (int i = 0; i < 120; ++i) kanji += "%E6%97%A5";
    // The message's own long file name makes the generated name for the fourth part, which is
    // inline and carries no name, long as well.
    const std::string path = dir.Write(std::string(240, 'm') + ".eml",
                                       WithParts({"attachment; filename=\"" + prefix + "1.txt\"",
                                                  "attachment; filename=\"" + prefix + "2.txt\"",
                                                  "attachment; filename*=UTF-8''" + kanji + ".txt",
                                                  "inline"}));
    Parsed parsed(path, dir.Path() + "/");
    const std::string list = parsed.message.FilesList();
    std::vector<std::string> names;
    // The list is split at each line end. rfind returns npos for an entry without a bracketed
    // number, and substr(0, npos) then keeps the whole entry.
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\n', at);
        std::string entry = list.substr(at, end - at);
        names.push_back(entry.substr(0, entry.rfind('(')));
        at = end + 1;
    }
    ASSERT_EQ(names.size(), 4u) << list;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(names[i].size(), kMaxPartFileName);
        // The i-th file holds the i-th part's body, so no part overwrote another's file.
        EXPECT_EQ(ReadWholeFile(dir.File(names[i])), "part " + std::to_string(i) + "\r\n");
    }
    EXPECT_NE(names[0], names[1]);
    // The cut name keeps its leading converted characters and its ".txt" extension.
    EXPECT_TRUE(names[2].starts_with("\x93\xfa\x93\xfa") && names[2].ends_with(".txt")) << names[2];
}

// Part files never take a name the directory reserves, whichever name the part
// gives (its own, a generated one, the header and list files of a message
// part); a part with no name left is a failure, not a replaced file.
TEST(FilesList, ReservedNamesAreNeverWritten) {
    ScopedTempDir dir;
    // "k.eml" matches the reserved ".eml" ending, "KEEP.htm" matches only once lower-cased, and
    // ".hidden" starts with a dot.
    const std::string path = dir.Write("k.eml", WithParts({"attachment; filename=\"k.eml\"",
                                                           "attachment; filename=\"KEEP.htm\"",
                                                           "attachment; filename=\".hidden\""}));
    // This existing file must survive: the part named "KEEP.htm" differs from it only in case.
    dir.Write("keep.htm", "kept");
    auto settings = std::make_shared<EngineSettings>();
    settings->attachmentDirectory = dir.Path() + "/";
    settings->isReservedName = [](std::string_view name) {
        const std::string lower = ToLower(name);
        return lower.ends_with(".eml") || lower == "keep.htm" || lower.starts_with(".");
    };
    MailMessage message(path);
    message.ParseBody(0, -1, settings);
    // Each reserved name becomes a different file with ".txt" appended, and the leading dot of
    // ".hidden" becomes "-".
    EXPECT_EQ(message.FilesList(), "k.eml.txt(1.1)\nKEEP.htm.txt(1.2)\n-hidden.txt(1.3)\n");
    EXPECT_EQ(ReadWholeFile(dir.File("keep.htm")), "kept");
    // "k.eml" here is the message file itself; no part wrote over it.
    EXPECT_EQ(SortedNames(dir.Path()),
              (std::vector<std::string>{"-hidden.txt", "KEEP.htm.txt", "k.eml", "k.eml.txt", "keep.htm"}));

    // With every name reserved, no part has a usable name left.
    settings->isReservedName = [](std::string_view) { return true; };
    MailMessage refused(path);
    refused.ParseBody(0, -1, settings);
    // FilesList throws EngineError, and the unchanged count of five shows that no file was written
    // before it did.
    EXPECT_THROW(refused.FilesList(), EngineError);
    EXPECT_EQ(SortedNames(dir.Path()).size(), 5u);
}

// Names as mailers write them today, each made a safe Shift-JIS file name.
TEST(FilePart, NamesAsSendersWriteThem) {
    ScopedTempDir dir;
    struct Case {
        const char* what;
        std::string headers;
        std::string name;
    };
    const std::string nihon = "\x93\xfa\x96\x7b";
    const Case cases[] = {
        {"RFC 2231 UTF-8", "Content-Disposition: attachment; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt\r\n",
         nihon + ".txt"},
        {"continued, with a language",
         "Content-Disposition: attachment;\r\n filename*0*=UTF-8'ja'%E6%97%A5;\r\n filename*1*=%E6%9C%AC;\r\n"
         " filename*2=\".t;xt\"\r\n",
         nihon + ".t;xt"},
        {"sections out of order", "Content-Disposition: attachment; filename*1=b.txt; filename*0=a\r\n", "ab.txt"},
        {"a missing section ends the name", "Content-Disposition: attachment; filename*0=a; filename*2=c\r\n", "a"},
        {"ISO-2022-JP with a language",
         "Content-Disposition: attachment; filename*=iso-2022-jp'ja'%1B%24B%46%7C%1B%28B.txt\r\n",
         "\x93\xfa.txt"},
        {"RFC 2231 before the plain form",
         "Content-Disposition: attachment; filename=\"old.txt\"; filename*=UTF-8''new.txt\r\n", "new.txt"},
        {"type parameter in RFC 2231",
         "Content-Type: application/pdf; name*=Shift_JIS''%93%FA%96%7B.pdf\r\n", nihon + ".pdf"},
        {"encoded word inside quotes",
         "Content-Type: application/pdf; name=\"=?UTF-8?B?5pel5pys?=.pdf\"\r\n", nihon + ".pdf"},
        {"raw 8-bit UTF-8", "Content-Disposition: attachment; filename=\"\xe6\x97\xa5\xe6\x9c\xac.txt\"\r\n",
         nihon + ".txt"},
        {"emoji", "Content-Disposition: attachment; filename*=UTF-8''%F0%9F%98%80.txt\r\n", "?.txt"},
        {"path and control characters",
         "Content-Disposition: attachment; filename*=UTF-8''..%2F..%2Fe%0Avil.sh\r\n", "evil.sh"},
        {"nothing usable", "Content-Disposition: attachment; filename*=UTF-8''..\r\n", "t.1.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string headers = c.headers;
        // A case without its own Content-Type is made an octet-stream part, so the name comes only
        // from the disposition.
        if (headers.find("Content-Type:") == std::string::npos)
            headers = "Content-Type: application/octet-stream\r\n" + headers;
        const std::string path = dir.Write("t.eml", headers + "\r\nbody\r\n");
        Parsed parsed(path, dir.Path() + "/");
        // The root part is named directly, without writing any file. When no usable name is left,
        // the fallback is the message base name "t" plus part number "1." plus "bin", giving
        // "t.1.bin".
        EXPECT_EQ(FilePart(*parsed.message.RootPart(), *parsed.message.Settings()).FileName(), c.name);
    }
}

// A text part rendered from a one-part message file.
std::string RenderTextPart(const ScopedTempDir& dir, const std::string& headers, const std::string& body) {
    // The empty line that separates the header from the body is inserted here, so the cases give
    // only the header fields and the body.
    const std::string path = dir.Write("t.eml", headers + "\r\n" + body);
    Parsed parsed(path, dir.Path() + "/");
    // The root part is the whole body, since none of these messages is split by ParseBody into
    // parts.
    return TextPartHtml(*parsed.message.RootPart(), {});
}

TEST(TextPartHtml, CharsetEncodingAndSubtypeDecideTheRendering) {
    ScopedTempDir dir;
    struct Case {
        std::string headers, body, html;
    };
    const Case cases[] = {
        {"Content-Type: text/plain; charset=Iso-2022-JP\r\n", "\x1b$B$\"\x1b(B<x>\r\n",
         "<pre>\n\x82\xa0&lt;x&gt;\n</pre>\n"},
        // Pre-MIME mail: "us-ascii" is only the default label of raw JIS text.
        {"Content-Type: text/plain; charset=us-ascii\r\n", "\x1b$B$\"\x1b(B\r\n", "<pre>\n\x82\xa0\n</pre>\n"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", "QUJD\r\n", "<pre>\nABC</pre>\n"},
        // Base64 UTF-8 as phones and web mail send it: decoded, converted, the
        // emoji kept as a reference, CR LF made "\n".
        {"Content-Type: text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n",
         "5pel5pys6Kqe8J+YgA0KPGI+DQo=\r\n", "<pre>\n\x93\xfa\x96\x7b\x8c\xea&#x1F600;\n&lt;b&gt;\n</pre>\n"},
        {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "=E6=97=A5=\r\n=E6=9C=AC\r\n", "<pre>\n\x93\xfa\x96\x7b\n</pre>\n"},
        {"Content-Type: text/plain; charset=x-sjis\r\nContent-Transfer-Encoding: base64\r\n", "sYq/DQo=\r\n",
         "<pre>\n\xb1\x8a\xbf\n</pre>\n"},
        {"Content-Type: text/plain; charset=Windows-31J\r\nContent-Transfer-Encoding: 8bit\r\n",
         "\x87\x40\xb1\r\n", "<pre>\n\x87\x40\xb1\n</pre>\n"},
        {"Content-Type: text/plain; charset=EUC-JP\r\nContent-Transfer-Encoding: 8bit\r\n", "\xb4\xc1\r\n",
         "<pre>\n\x8a\xbf\n</pre>\n"},
        {"Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "caf=E9\r\n", "<pre>\ncaf&#xE9;\n</pre>\n"},
        {"Content-Type: text/plain; charset=windows-1252\r\n", "\x80 5\r\n", "<pre>\n&#x20AC; 5\n</pre>\n"},
        // No charset or one nobody knows: recognised from the bytes.
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n", "\xe6\x97\xa5\r\n",
         "<pre>\n\x93\xfa\n</pre>\n"},
        {"Content-Type: text/plain; charset=x-unheard-of\r\n", "\xb4\xc1\xbb\xfa\xa4\xab\xa4\xca\r\n",
         "<pre>\n\x8a\xbf\x8e\x9a\x82\xa9\x82\xc8\n</pre>\n"},
        // Enriched text passes unknown commands through as tags: sanitized too.
        {"Content-Type: text/enriched\r\n", "<script>x</script><bold>b</bold> <<a\r\n",
         "<!-- Generated by Enriched Text to HTML Converter -->\n<b>b</b> &lt;a"},
        {"Content-Type: text/html; charset=utf-8\r\n", "<p>\xe6\x97\xa5\xf0\x9f\x98\x80</p>\r\n",
         "<p>\x93\xfa&#x1F600;</p>\n"},
        {"Content-Type: text/html\r\n", "<b>x</b>\r\n\r\n", "<b>x</b>\n\n"},
        // Shown as text, never as markup: reports, unknown types, a kept-whole multipart.
        {"Content-Type: message/delivery-status\r\n", "Final-Recipient: <user@example.jp>\r\n",
         "<pre>\nFinal-Recipient: &lt;user@example.jp&gt;\n</pre>\n"},
        {"Content-Type: text/x-report\r\n", "<script>x</script>\r\n", "<pre>\n&lt;script&gt;x&lt;/script&gt;\n</pre>\n"},
        {"Content-Type: multipart/related; boundary=r\r\n", "--r\r\n<img src=x>\r\n",
         "<pre>\n--r\n&lt;img src=x&gt;\n</pre>\n"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n", "a=\r\nb=3C\r\n",
         "<pre>\nab&lt;\n</pre>\n"},
    };
    // Each case parses a fresh "t.eml", overwriting the previous one, and compares the rendered
    // HTML byte for byte.
    for (const auto& c : cases) EXPECT_EQ(RenderTextPart(dir, c.headers, c.body), c.html) << c.headers;
}

}  // namespace
}  // namespace kovax::engine
