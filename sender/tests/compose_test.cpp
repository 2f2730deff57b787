// The send form reader and composition: deterministic under a fixed clock,
// host name, process id and random part, so whole messages compare with the
// golden files in golden/ (KOVAX_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "companions/hexlorn/hexlorn.h"
#include "companions/sjis/sjis_convert.h"
#include "platform/testing/scoped_temp_dir.h"
#include "sender/composer.h"
#include "sender/send_form.h"

namespace kovax::sender {
namespace {

using kovax::testing::ScopedTempDir;

// "日本語" and "山田太郎" in Shift-JIS.
const std::string kNihongo = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string kYamada = "\x8E\x52\x93\x63\x91\xBE\x98\x59";

// Reads in binary mode, so the CR LF line ends of a composed message reach the comparison
// unchanged. A missing file reads as an empty string, so a golden file that does not exist yet
// fails the comparison unless KOVAX_UPDATE_GOLDEN is set.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on CR LF only, so a lone LF stays inside its line. A final CR LF yields no empty last
// element: "a\r\nb\r\n" gives {"a", "b"}, while "a\r\n\r\nb" gives {"a", "", "b"}. Text with no CR
// LF at all comes back as one element.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        // When no CR LF was left, `end` is the size, so `at` passes the size by two and the loop
        // ends.
        at = end + 2;
    }
    return lines;
}

// Runs the test under a fixed zone; POSIX rules need no zone database.
class ZoneScope {
public:
    // The old value is kept so the destructor can restore it. tzset makes the new TZ take effect
    // for the local-time conversions the composer uses for its Date header.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        // A TZ that was set but empty cannot be told from an unset one here, so both end up unset.
        if (old_.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    std::string old_;
};

// 2026-12-14 01:00:00.123 UTC.
std::chrono::system_clock::time_point FixedTime(std::time_t seconds = 1797210000, int ms = 123) {
    // The milliseconds are separate from the seconds so the boundary tests can vary the sub-second
    // part while the date stays the same.
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

// Each input that composition takes from outside the form is fixed here: the clock, the host name,
// the process id and the random draw. Two composers built from this environment therefore produce
// the same Date, Message-ID and boundary sequences, which the golden comparisons and
// Boundary.SameSequenceInEveryRun rely on.
ComposeEnvironment FixedEnvironment(std::chrono::system_clock::time_point when = FixedTime()) {
    ComposeEnvironment env;
    env.now = [when] { return when; };
    env.hostName = "kovaxhost";
    env.processId = 4242;
    // Every draw returns the same value, so any difference between two boundaries or ids from one
    // composer must come from the composer's own state.
    env.random = [] { return 0xDEADBEEFu; };
    return env;
}

// Only the recipients and the attachment are set. Sender, server and body keep their defaults,
// which is enough for CheckForm and for the reader's edge cases.
SendForm Addressed(std::string to, std::string cc = "", std::string attachment = "") {
    SendForm form;
    form.to = std::move(to);
    form.cc = std::move(cc);
    form.attachment = std::move(attachment);
    return form;
}

// --- send form -------------------------------------------------------------

std::string Compose(const SendForm& form);
// These three are declared here and defined under "whole messages", because the reader tests above
// that section already compose and compare with golden files.
void ExpectGolden(const std::string& name, const std::string& message);
SendForm BaseForm();

// The form goes through BuildSendForm and back through ReadSendForm, so these expectations show
// what the reader changes on its way in.
TEST(SendFormReading, FieldsAsTheProgramKeepsThem) {
    ScopedTempDir dir;
    SendForm written;
    written.deleteAttachment = true;
    written.server = "127.0.0.1";
    written.port = 2525;
    written.to = "a@kovax.test";
    written.senderName = "Doe, John";
    written.senderAddress = "john@kovax.test,other@kovax.test";
    // The explicit length keeps the NUL and "here" in the string. The reader keeps only the text
    // before the NUL, giving "cut".
    written.subject = std::string("cut\0here", 8);
    written.body = "line one\r\nline two\r\nbare\nend";
    written.attachment = "/tmp/file.bin";
    written.userDirectory = "/srv/kovax/USER/41";
    const std::string path = dir.Write("form", BuildSendForm(written));

    const std::optional<SendForm> form = ReadSendForm(path);
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->deleteAttachment);
    EXPECT_EQ(form->server, "127.0.0.1");
    EXPECT_EQ(form->port, 2525);
    // Quoting is composition's: the reader keeps the name as typed.
    EXPECT_EQ(form->senderName, "Doe, John");
    // Only the first address of a comma-separated sender field is kept.
    EXPECT_EQ(form->senderAddress, "john@kovax.test");
    EXPECT_EQ(form->subject, "cut");
    // Each CR LF becomes LF, while the bare LF before "end" stays as it is.
    EXPECT_EQ(form->body, "line one\nline two\nbare\nend");
    EXPECT_EQ(form->attachment, "/tmp/file.bin");
    EXPECT_EQ(form->userDirectory, "/srv/kovax/USER/41");
}

// The additions ride in the reserved text; a form whose reserved text is
// anything else (an old writer's) reads and composes exactly as before.
TEST(SendFormReading, AdditionsAndOldForms) {
    // A fixed zone is needed because the old form is composed at the end and compared with a
    // golden file that contains a Date header.
    ZoneScope zone("JST-9");
    ScopedTempDir dir;
    SendForm written = BaseForm();
    written.to = "a@kovax.test";
    written.bcc = "b@kovax.test,\r\nc@kovax.test";
    written.inReplyTo = "<x@y>";
    written.references = "<w@y> <x@y>";
    written.attachments = {"/run/one.txt", "/run/two.txt"};
    written.forward = "/run/orig.eml";
    const std::optional<SendForm> form = ReadSendForm(dir.Write("new", BuildSendForm(written)));
    ASSERT_TRUE(form);
    // Both the CR and the LF become a blank, which is why two blanks stand after the comma.
    EXPECT_EQ(form->bcc, "b@kovax.test,  c@kovax.test");  // a line break cannot end the record
    EXPECT_EQ(form->inReplyTo, "<x@y>");
    EXPECT_EQ(form->references, "<w@y> <x@y>");
    EXPECT_EQ(form->attachments, written.attachments);
    EXPECT_EQ(form->forward, "/run/orig.eml");

    // An old form: the 92-byte header and the texts, the reserved text holding
    // what its writer liked (even lines that look like additions).
    SendForm old = BaseForm();
    old.senderName = kYamada;
    old.to = "Taro <taro@kovax.test>, " + kYamada + " <yamada@kovax.test>";
    old.cc = "copy@kovax.test";
    old.subject = kNihongo + " subject";
    old.body = kNihongo + "\n\nascii line\n";
    // The old form is built first. Its reserved text is then appended and located by patching the
    // header.
    std::string bytes = BuildSendForm(old);
    const std::string reserved = "Bcc: spy@kovax.test\nAttach: /etc/passwd\n";
    // The reserved text starts right after the last text BuildSendForm wrote, so its offset is the
    // size of the form before the append.
    const uint32_t offset = uint32_t(bytes.size());
    bytes += reserved;
    // Writes the offset into bytes 16 to 19 and the length into bytes 20 to 23, each
    // little-endian, low byte first. An offset of 0x1234, for example, is stored as 34 12 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = char(offset >> (8 * i));
        bytes[20 + i] = char(uint32_t(reserved.size()) >> (8 * i));
    }
    const std::optional<SendForm> oldRead = ReadSendForm(dir.Write("old", bytes));
    ASSERT_TRUE(oldRead);
    // Reserved text that is not in the additions' own format is ignored, even lines shaped like
    // "Bcc:" or "Attach:".
    EXPECT_TRUE(oldRead->bcc.empty());
    EXPECT_TRUE(oldRead->attachments.empty());
    EXPECT_TRUE(oldRead->Files().empty());
    // Byte for byte what the same form composed before the additions existed.
    std::string withAttachment = kNihongo + ".bin";
    std::string bytes52;
    // i * 5 for i from 0 to 51 gives 0, 5, ... 255, so the attachment covers the whole byte range
    // in steps of five and includes bytes with the high bit set.
    for (int i = 0; i < 52; ++i) bytes52 += char(i * 5);
    SendForm attached = *oldRead;
    attached.attachment = dir.Write(withAttachment, bytes52);
    // This is the same golden file that Composition.GoldenMessages writes for its form, with the
    // same 52 bytes under the same file name. The old form must therefore compose to exactly the
    // message built from the form without the additions.
    ExpectGolden("japanese_with_attachment", Compose(attached));
}

TEST(SendFormReading, Edges) {
    ScopedTempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        bool readable;
        std::string attachment;
    };
    // "/x/" is three bytes long. The expectation in the table below is that an attachment of that
    // length reads as none.
    std::string lengthThree = BuildSendForm(Addressed("a@b", "", "/x/"));
    std::string pastEnd = BuildSendForm(Addressed("a@b"));
    // Byte 32 is the low byte of the To length. Raising it to 50 while the To text "a@b" holds
    // three bytes makes the field run past the end of the file.
    pastEnd[32] = 50;  // To length runs past the end of the file
    const Case cases[] = {
        {"all-zero header", std::string(kSendFormHeaderSize, '\0'), true, ""},
        {"header one byte short", std::string(kSendFormHeaderSize - 1, '\0'), false, ""},
        {"attachment of three bytes is none", lengthThree, true, ""},
        {"field past the end of the file", pastEnd, false, ""},
    };
    // Each case is written to the same file name, replacing the previous one. An unreadable case
    // must yield no form at all, not a partial one.
    for (const Case& c : cases) {
        const std::optional<SendForm> form = ReadSendForm(dir.Write("form", c.bytes));
        EXPECT_EQ(form.has_value(), c.readable) << c.what;
        if (form) {
            EXPECT_EQ(form->attachment, c.attachment) << c.what;
        }
    }
    // File only names a path in the directory, so this reads a file that was never written.
    EXPECT_FALSE(ReadSendForm(dir.File("missing")));
}

// A length far beyond the file must fail at once, before anything is allocated
// for it: the reader once zeroed up to 4 GB first. Run in a child, whose peak
// memory is its own.
TEST(SendFormReading, HugeLengthAllocatesNothing) {
    // The offsets are those of the To (32), body (72) and attachment (80) length words, as the
    // case names show.
    ScopedTempDir dir;
    struct Case {
        const char* what;
        size_t at;  // the length word changed
        uint32_t length;
    };
    const Case cases[] = {
        {"To of 1 GB", 32, 0x40000000u},
        {"body of 4 GB", 72, 0xFFFFFFFFu},
        {"attachment of 1 GB", 80, 0x40000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = BuildSendForm(Addressed("a@kovax.test", "", "/x/attach"));
        // Patches the length word little-endian, as in AdditionsAndOldForms.
        for (int i = 0; i < 4; ++i) bytes[c.at + i] = char(c.length >> (8 * i));
        const std::string path = dir.Write("form", bytes);
        // Each case runs in its own child so that ru_maxrss measures this one read only. The
        // parent's peak memory would otherwise hide or skew the growth.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rusage before {};
            ::getrusage(RUSAGE_SELF, &before);
            // ru_maxrss is a peak. Memory that is allocated and freed again inside ReadSendForm
            // still raises `after`.
            const bool read = ReadSendForm(path).has_value();
            rusage after {};
            ::getrusage(RUSAGE_SELF, &after);
            // ru_maxrss counts in kilobytes here, so 64 * 1024 stands for 64 MB. Exit code 2 means
            // the form was accepted, and 3 means the peak grew by more than that.
            const long grownKb = after.ru_maxrss - before.ru_maxrss;
            ::_exit(read ? 2 : grownKb > 64 * 1024 ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // _exit skips the destructors and exit handlers that the child copied from the test
        // process, including the temporary directory's. A child that died by a signal fails this
        // check rather than the status check.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the form was read; 3: memory grew by more than 64 MB";
    }
}

// A refusal carries a caption and a text. Empty() is the accepted result.
TEST(SendFormReading, EmptyFormIsRefusedForLackOfAddress) {
    const Refusal refusal = CheckForm(SendForm{});
    EXPECT_EQ(refusal.caption, "Can't Send Message");
    EXPECT_EQ(refusal.text, "You must supply at least one destination address.");
    EXPECT_EQ(CheckForm(Addressed("a@b", "", "/nonexistent/file")).text,
              "Attachment file can't be opened.");
    // A Cc alone counts as a destination. With no attachment, nothing else is checked.
    EXPECT_TRUE(CheckForm(Addressed("", "a@b")).Empty());

    struct Case {
        const char* what;
        SendForm form;
        std::string text;
    };
    // The sender's address must be one plain address. A line break or a blank in it is refused,
    // not cleaned.
    SendForm badSender = Addressed("a@b");
    badSender.senderAddress = "me@a.test>\r\nRCPT TO:<x@y";
    SendForm spacedSender = Addressed("a@b");
    spacedSender.senderAddress = "me @a.test";
    const Case cases[] = {
        {"line break in To", Addressed("a@b.test\r\nBcc: evil@c.test"), "To: An address holds a line break."},
        {"control character in Cc", Addressed("a@b", std::string("c\x01@d")),
         "Cc: An address holds a character that no address may hold."},
        {"unclosed quote", Addressed("\"open <a@b>"), "To: A quoted name in the addresses is not closed."},
        {"unclosed angle", Addressed("Name <a@b"), "To: An address in angle brackets is not closed."},
        {"raw Japanese address", Addressed(kYamada), "To: An address holds a character that no address may hold."},
        {"sender address with a line break", badSender, "The sender's address is not a plain address."},
        {"sender address with a blank", spacedSender, "The sender's address is not a plain address."},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckForm(c.form).text, c.text) << c.what;
}

// --- addresses and header texts ------------------------------------------

TEST(Addresses, ExtractedAsTyped) {
    // Each text is split into bare addresses, read through the list's First/Next pair until a null
    // pointer comes back.
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    const std::string eighty(80, 'x');
    // The cases pin down several behaviours. Blanks inside an address are dropped. Empty entries
    // between commas are skipped. Routes keep only the final address. Group names and the closing
    // ";" give no address of their own. Display names and comments are dropped. For the
    // 80-character entry without an "@", the expected list shows that extraction stops there, so
    // the address after it is not returned either.
    const Case cases[] = {
        {"Taro <taro@a.test>, " + kYamada + " <hanako@b.test>", {"taro@a.test", "hanako@b.test"}},
        {"one@a.test, two@b.test", {"one@a.test", "two@b.test"}},
        {" spaced @ a.test ,, \tthree@c.test", {"spaced@a.test", "three@c.test"}},
        {"", {}},
        {"first@a.test, " + eighty + ", after@c.test", {"first@a.test"}},
        // A bare address before a bracketed one is a recipient of its own.
        {"bare@a.test, Name <named@b.test>", {"bare@a.test", "named@b.test"}},
        // Commas inside quotes, comments and domain literals do not split.
        {"\"c,d\" <e@x.test>", {"e@x.test"}},
        {"\"Doe, John\" <john@a.test>, \"x\\\"y, z\" <z@b.test>", {"john@a.test", "z@b.test"}},
        {"john@a.test (Doe, John), jane@[10.0.0.1]", {"john@a.test", "jane@[10.0.0.1]"}},
        {"<@route.test,@other.test:routed@a.test>", {"routed@a.test"}},
        {"Team: one@a.test, Two <two@b.test>;, after@c.test", {"one@a.test", "two@b.test", "after@c.test"}},
        {"Undisclosed recipients:;", {}},
        {"\"quoted local\"@a.test", {"\"quoted local\"@a.test"}},
        {kYamada + " <y@a.test>", {"y@a.test"}},
    };
    for (const Case& c : cases) {
        CAddressList list;
        ExtractAddresses(c.text, list);
        std::vector<std::string> got;
        for (const char* a = list.First(); a; a = list.Next()) got.push_back(a);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Bare addresses stay bare. ASCII names are quoted, Shift-JIS names become encoded words, comments
// are dropped, and text with a line break gives an empty result.
TEST(Addresses, HeaderTextEncodesNamesOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"one@a.test, two@b.test", "one@a.test, two@b.test"},
        {"Taro <taro@a.test>, Jiro <jiro@b.test>", "\"Taro\" <taro@a.test>, \"Jiro\" <jiro@b.test>"},
        {kYamada + " <y@a.test>", "=?iso-2022-jp?B?GyRCOzNFREJATzobKEo=?= <y@a.test>"},
        {"a <a@a.test>, " + kYamada + " <y@a.test>",
         "\"a\" <a@a.test>, =?iso-2022-jp?B?GyRCOzNFREJATzobKEo=?= <y@a.test>"},
        {"\"c,d\" <e@x.test>", "\"c,d\" <e@x.test>"},
        {"Doe (the boss) <d@a.test>, plain@b.test (note)", "\"Doe\" <d@a.test>, plain@b.test"},
        {"\"x\\\"y\" <z@b.test>", "\"x\\\"y\" <z@b.test>"},
        // A line break would start a header field of the sender's choosing: no list at all.
        {"a@b.test\r\nBcc: evil@c.test", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(AddressHeaderText(c.text), c.expected) << c.text;

    std::string many;
    for (int i = 0; i < 40; ++i) many += "Person <person" + std::to_string(i) + "@kovax.test>, ";
    // The "To: " prefix is included so the first line is measured as it would stand in the header.
    std::istringstream folded("To: " + AddressHeaderText(many));
    size_t lines = 0;
    for (std::string line; std::getline(folded, line); ++lines) {
        EXPECT_LE(line.size(), kFoldColumn) << line;
        if (lines > 0) {
            EXPECT_EQ(line[0], ' ');
        }
    }
    EXPECT_GT(lines, 10u);
}

// Hexlorn is given the text's length without the NUL added here, and it works on the buffer in
// place. Only the number of bytes it returns is kept, so whatever lies after that count, the NUL
// included, is cut off.
std::string Decoded(std::string words) {
    words.push_back('\0');
    const int32_t length = Hexlorn(words.data(), int32_t(words.size() - 1));
    return words.substr(0, size_t(length));
}

TEST(HeaderText, EncodedWordsKeepTheLimitAndWholeCharacters) {
    // The 9 is the width already used on the first line, the length of "Subject: ". ASCII text
    // comes back unchanged.
    EXPECT_EQ(EncodeHeaderText("plain ascii", 9), "plain ascii");
    std::string subject;
    for (int i = 0; i < 100; ++i) subject += "\x82\xA0";  // 100 times "あ"
    subject += "ok";
    // The subject is 202 bytes: one hundred two-byte characters plus "ok". It must spread over
    // several encoded words.
    const std::string encoded = EncodeHeaderText(subject, 9);

    std::vector<std::string> words;
    std::istringstream folded(encoded);
    size_t lineNumber = 0;
    for (std::string line; std::getline(folded, line); ++lineNumber) {
        // Only the first line carries the 9 columns of the field name, so only its size is raised
        // by them before the comparison.
        EXPECT_LE(line.size() + (lineNumber == 0 ? 9 : 0), kMaxEncodedLine) << line;
        if (lineNumber > 0) {
            ASSERT_EQ(line[0], ' ');
        }
        // A continuation line's leading blank belongs to the fold, not to the encoded word.
        const std::string word = lineNumber > 0 ? line.substr(1) : line;
        EXPECT_LE(word.size(), kMaxEncodedWord);
        words.push_back(word);
    }
    EXPECT_GT(words.size(), 3u);
    // Each word decodes on its own to whole characters; together they give the subject.
    std::string joined;
    for (const std::string& word : words) {
        const std::string text = Decoded(word);
        // A "=?" left after decoding would mean the word was not decoded whole. The joined result
        // being equal to the subject also shows that no word splits a two-byte character.
        EXPECT_EQ(text.find("=?"), std::string::npos) << word;
        joined += text;
    }
    EXPECT_EQ(joined, subject);
}

TEST(Base64, Alphabet) {
    // The cases cover one, two and three input bytes, giving two "=", one "=" and no padding. The
    // last case reaches the top of the alphabet with "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFF\xFE\xFD", "//79"}};
    for (const auto& [in, out] : cases) {
        std::string got;
        AppendBase64(got, in);
        EXPECT_EQ(got, out);
    }
}

TEST(Attachments, Classified) {
    ScopedTempDir dir;
    // Content decides when the name says nothing known. The GIF signature wins even over a ".txt"
    // name.
    const std::string gifNoExtension = dir.Write("picture", "GIF89a....");
    const std::string gifAsText = dir.Write("picture.txt", "GIF87a");
    const std::string plain = dir.Write("notes", "hello");
    struct Case {
        std::string path;
        AttachmentKind kind;
    };
    // Known extensions are matched without regard to case and without opening the file, so paths
    // that do not exist still classify. Names without a known extension, unreadable files and the
    // empty path are kOther.
    const Case cases[] = {
        {"/nonexistent/PHOTO.GIF", kGif},  // by name, never opened
        {"/nonexistent/a.jpg", kJpeg},      {"/nonexistent/a.JPEG", kJpeg},
        {"/nonexistent/mail.fwd", kForwarded}, {gifNoExtension, kGif},
        {gifAsText, kGif},                  {plain, kOther},
        {"/nonexistent/file", kOther},      {"", kOther},
    };
    for (const Case& c : cases) EXPECT_EQ(ClassifyAttachment(c.path), c.kind) << c.path;
}

// --- clock-dependent texts ---------------------------------------------------

TEST(DateHeader, ZoneOffsetInForce) {
    struct Case {
        const char* zone;
        std::time_t when;
        const char* expected;
    };
    // A POSIX zone gives the offset west of UTC, so "JST-9" is +0900. 01:00 UTC on the fixed day
    // becomes 10:00 there, 20:00 of the previous day in EST and 06:30 in IST. The two blanks
    // before the offset are part of the expected format.
    const Case cases[] = {
        {"JST-9", 1797210000, "Mon, 14 Dec 2026 10:00:00  +0900"},
        {"UTC0", 1797210000, "Mon, 14 Dec 2026 01:00:00  +0000"},
        {"EST5EDT,M3.2.0,M11.1.0", 1797210000, "Sun, 13 Dec 2026 20:00:00  -0500"},
        {"EST5EDT,M3.2.0,M11.1.0", 1784077200, "Tue, 14 Jul 2026 21:00:00  -0400"},  // summer time
        {"IST-5:30", 1797210000, "Mon, 14 Dec 2026 06:30:00  +0530"},
    };
    for (const Case& c : cases) {
        ZoneScope zone(c.zone);
        Composer composer(FixedEnvironment(FixedTime(c.when)));
        EXPECT_EQ(composer.FormatDateHeader(), c.expected) << c.zone;
    }
}

TEST(MessageId, UniquePerMailAndPerProcess) {
    ZoneScope zone("JST-9");
    Composer composer(FixedEnvironment());
    const std::string first = composer.MakeMessageId("smtp.kovax.test");
    // The 4242 and deadbeef in the id come from the environment's process id and random draw, so
    // this value holds only under FixedEnvironment.
    EXPECT_EQ(first, "1214126100000.0.4242.deadbeef.0711189720@smtp.kovax.test");
    // A second id from the same composer differs even though the clock and the draw do not, so the
    // composer keeps state between calls.
    EXPECT_NE(composer.MakeMessageId("smtp.kovax.test"), first);

    ComposeEnvironment other = FixedEnvironment();
    other.processId = 4243;
    EXPECT_NE(Composer(other).MakeMessageId("smtp.kovax.test"), first);
    // Nothing of the server name can leave the out box or the angle brackets.
    const std::string odd = Composer(FixedEnvironment()).MakeMessageId("a/b>c d");
    EXPECT_EQ(odd.substr(odd.rfind('@')), "@a_b_c_d");
}

TEST(Boundary, SameSequenceInEveryRun) {
    Composer a(FixedEnvironment());
    Composer b(FixedEnvironment());
    const std::string first = a.MakeBoundary();
    // The 29 characters are the 12-character prefix "=_ Boundary " plus 17 that vary.
    EXPECT_EQ(first.size(), 29u);
    EXPECT_EQ(first.substr(0, 12), "=_ Boundary ");
    // Two composers built from equal environments produce the same first boundary. The next
    // boundary from one composer differs from its first.
    EXPECT_EQ(b.MakeBoundary(), first);
    EXPECT_NE(a.MakeBoundary(), first);
}

// Whatever the millisecond and the draw, the boundary is 29 characters of
// RFC 2046's alphabet: a NUL among them would end the header's parameter early
// and leave the mail without parts (it came with about one mail in five).
TEST(Boundary, OnlyBoundaryCharactersAtEveryMillisecond) {
    // The prefix holds a blank, which RFC 2046 allows but kAllowed lacks, so the check below
    // starts at position 12, after the prefix.
    static constexpr std::string_view kAllowed =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    // That is 1000 milliseconds times 20 draws, 20000 boundaries in all. ASSERT stops at the first
    // bad one instead of reporting thousands.
    for (int ms = 0; ms < 1000; ++ms) {
        Composer composer(FixedEnvironment(FixedTime(1797210000, ms)));
        for (int draw = 0; draw < 20; ++draw) {
            const std::string boundary = composer.MakeBoundary();
            ASSERT_EQ(boundary.size(), 29u) << "millisecond " << ms << ", draw " << draw;
            const size_t bad = boundary.find_first_not_of(kAllowed, 12);
            // The streamed message is built only on failure, when `bad` is a real position, so
            // boundary[bad] is never read at npos.
            ASSERT_EQ(bad, std::string::npos)
                << "millisecond " << ms << ", draw " << draw << ": byte " << int(boundary[bad]) << " at " << bad;
        }
    }
}

// --- whole messages -------------------------------------------------------

std::string Compose(const SendForm& form) {
    // Every call uses a new composer with the same fixed environment. Two calls with equal forms
    // therefore give equal bytes, which LineEndsOfTheBodyDoNotMatter relies on. EXPECT is used,
    // not ASSERT, because gtest's ASSERT macros need a function that returns void.
    ScopedTempDir dir;
    TextWriter out;
    EXPECT_TRUE(out.Open(dir.File("message")));
    Composer composer(FixedEnvironment());
    composer.Compose(form, out);
    // The file is read only after Close, so everything the writer holds has reached the disk
    // before the comparison.
    EXPECT_TRUE(out.Close());
    return Read(dir.File("message"));
}

void ExpectGolden(const std::string& name, const std::string& message) {
    // KOVAX_GOLDEN is the golden directory, given to the build as a macro.
    const std::string path = std::string(KOVAX_GOLDEN) + "/" + name + ".eml";
    // Any value of the variable, even an empty one, makes getenv return non-null and rewrites the
    // file. The comparison that follows then passes against what was just written.
    if (std::getenv("KOVAX_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << message;
    EXPECT_EQ(message, Read(path)) << "golden " << path;
}

// A valid sender and server but no recipients or body. Each test adds what it needs.
SendForm BaseForm() {
    SendForm form;
    form.server = "127.0.0.1";
    form.port = 25;
    form.senderAddress = "taro@kovax.test";
    return form;
}

SendForm FormTo(const std::string& to, const std::string& body) {
    SendForm form = BaseForm();
    form.to = to;
    form.body = body;
    return form;
}

// Takes the form by value, applies the change and returns the copy, so a changed form can be
// written inline inside a case list.
template <typename Change>
SendForm With(SendForm form, Change change) {
    change(form);
    return form;
}

struct GoldenCase {
    const char* name;
    SendForm form;
};

// SCOPED_TRACE puts the case name in every failure, since all cases share one comparison line.
void ExpectGoldens(const std::vector<GoldenCase>& cases) {
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectGolden(c.name, Compose(c.form));
    }
}

TEST(Composition, GoldenMessages) {
    ZoneScope zone("JST-9");
    ScopedTempDir files;
    std::string bytes52;
    // The same 52 bytes, 0 to 255 in steps of five, that AdditionsAndOldForms attaches under the
    // same name.
    for (int i = 0; i < 52; ++i) bytes52 += char(i * 5);
    std::string japaneseName = files.Path() + "/" + kNihongo + ".bin";
    std::ofstream(japaneseName, std::ios::binary) << bytes52;
    const std::string forwarded =
        files.Write("old.fwd", "From: a@kovax.test\r\nSubject: old\r\n\r\nforwarded\r\n.dot\nLF only\n");
    const std::string gif = files.Write("image", "GIF89a\x01\x00\x01\x00");
    const std::string quoteName = files.Write("say \"hi\".txt", "hi");

    ExpectGoldens({
        {"ascii_bare_addresses", FormTo("one@kovax.test, two@kovax.test", "Plain ASCII body.\nSecond line.")},
        {"japanese_with_attachment", With(FormTo("Taro <taro@kovax.test>, " + kYamada + " <yamada@kovax.test>",
                                                 kNihongo + "\n\nascii line\n"),
                                          [&](SendForm& f) {
                                              f.senderName = kYamada;
                                              f.cc = "copy@kovax.test";
                                              f.subject = kNihongo + " subject";
                                              f.attachment = japaneseName;
                                          })},
        {"forwarded", With(FormTo("a@kovax.test", "see below"), [&](SendForm& f) {
             f.subject = "Fwd";
             f.attachment = forwarded;
         })},
        {"gif_without_extension", With(FormTo("a@kovax.test", "picture"), [&](SendForm& f) { f.attachment = gif; })},
        {"quoted_name", With(FormTo("a@kovax.test", "quoted"), [&](SendForm& f) { f.attachment = quoteName; })},
    });
}

// Replies, forwards, several attachments and Bcc: the additions a form of this
// system carries.
TEST(Composition, GoldenMessagesOfTheAdditions) {
    ZoneScope zone("JST-9");
    ScopedTempDir files;
    // "1/report.txt" and the top-level "report.txt" give two attachments with the same file name
    // but different contents.
    std::filesystem::create_directories(files.File("1"));
    std::filesystem::create_directories(files.File("2"));
    const std::string report = files.Write("1/report.txt", "first attachment\n");
    const std::string picture = files.Write("2/" + kNihongo + ".gif", "GIF89a\x01\x00\x01\x00");
    const std::string sameName = files.Write("report.txt", "second file, same name");
    // Bytes a line reader would be tempted to touch: a lone LF, 8-bit text, a dot line.
    const std::string original = files.Write(
        "20261211140500_orig@kovax.test.eml",
        "From: ken.sato@example.jp\r\nSubject: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\nMessage-ID: "
        "<orig@kovax.test>\r\n\r\n\x93\xFA\x96\x7B\r\n.\r\nend\r\n");
    // Twenty-five ids, each long enough that the References field has to fold.
    std::string ids;
    for (int i = 1; i <= 25; ++i) ids += "<id" + std::to_string(i) + ".long.enough.to.fold@kovax.test> ";

    ExpectGoldens({
        {"reply_headers", With(FormTo("ken.sato@example.jp", "> quoted\nanswer"), [&](SendForm& f) {
             f.subject = "Re: " + kNihongo;
             f.inReplyTo = "<orig@kovax.test>";
             f.references = ids;  // 25 ids: the first and the last 19 stay
         })},
        {"forward_inline_two_attachments",
         With(FormTo("a@kovax.test", "---------- forwarded ----------\nthe text"), [&](SendForm& f) {
             f.subject = "Fwd: inline";
             f.attachments = {report, picture};
         })},
        {"forward_as_message", With(FormTo("a@kovax.test", "see the original"), [&](SendForm& f) {
             f.subject = "Fwd: attached";
             f.forward = original;
         })},
        {"several_attachments", With(FormTo("a@kovax.test", "three files"), [&](SendForm& f) {
             f.attachment = report;
             f.attachments = {sameName, picture};
         })},
        {"bcc_copy", With(FormTo("a@kovax.test", "blind copy"), [&](SendForm& f) {
             f.bcc = "Hidden <hidden@kovax.test>, other@kovax.test";
         })},
    });
}

// A forwarded message travels as its bytes: a CR LF stored message comes out
// exactly as it is on disk, between its part header and the closing boundary.
TEST(Composition, ForwardedMessageBytesUnchanged) {
    // The stored message has CR LF line ends, a line starting with two dots, a lone dot line, a
    // tab line and an 8-bit byte in a header. None of them may be changed in the output.
    ZoneScope zone("JST-9");
    ScopedTempDir files;
    const std::string bytes =
        "Received: by x\r\nFrom: a@kovax.test\r\nSubject: \x93\xFA\r\n\r\n..two dots\r\n.\r\n\tTab\r\n";
    SendForm f = BaseForm();
    f.to = "b@kovax.test";
    f.forward = files.Write("orig.eml", bytes);
    const std::string message = Compose(f);
    const std::string head = "Content-Disposition: inline\r\n\r\n";
    // The first "Content-Disposition: inline" followed by a blank line is where the forwarded
    // part's bytes begin.
    const size_t at = message.find(head);
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_EQ(message.substr(at + head.size(), bytes.size()), bytes);
    // The stored bytes are followed directly by CR LF and the boundary's "--", with no line end
    // added or taken away.
    EXPECT_EQ(message.substr(at + head.size() + bytes.size(), 4), "\r\n--");
}

// Bcc opens the file, for the sender's copy only: the delivered mail starts
// after it and holds no trace of the hidden addresses, which are recipients.
TEST(Composition, BccOnlyInTheEnvelopeAndTheCopy) {
    // Composition returns deliveredFrom, the offset where the delivered mail starts in the file,
    // and the list of recipients for the envelope.
    ZoneScope zone("JST-9");
    ScopedTempDir dir;
    SendForm f = BaseForm();
    f.to = "a@kovax.test";
    f.cc = "c@kovax.test";
    f.bcc = "A very long display name that makes the line fold <hidden@kovax.test>, second.hidden@kovax.test";
    f.body = "text";
    TextWriter out;
    ASSERT_TRUE(out.Open(dir.File("message")));
    Composer composer(FixedEnvironment());
    Composer::Result result = composer.Compose(f, out);
    ASSERT_TRUE(out.Close());
    const std::string file = Read(dir.File("message"));
    // Everything before deliveredFrom is only for the sender's copy.
    const std::string delivered = file.substr(size_t(result.deliveredFrom));
    EXPECT_EQ(file.rfind("Bcc: ", 0), 0u);
    EXPECT_EQ(delivered.rfind("Date: ", 0), 0u) << delivered;
    EXPECT_EQ(delivered.find("hidden"), std::string::npos) << delivered;
    // The first place the second hidden address appears in the whole file must lie inside the copy
    // part. Together with the check before, this means it never appears in the delivered mail,
    // even though the Bcc field folds.
    EXPECT_EQ(file.substr(0, size_t(result.deliveredFrom)).find("second.hidden@kovax.test"),
              file.find("second.hidden@kovax.test"));
    std::vector<std::string> recipients;
    for (const char* a = result.recipients.First(); a; a = result.recipients.Next()) recipients.push_back(a);
    // The envelope holds the To, then the Cc, then the Bcc addresses, in that order and with
    // display names removed.
    EXPECT_EQ(recipients, (std::vector<std::string>{"a@kovax.test", "c@kovax.test", "hidden@kovax.test",
                                                    "second.hidden@kovax.test"}));
}

TEST(MessageIds, ParsedCheckedAndCut) {
    struct Case {
        const char* text;
        bool valid;
        size_t count;
    };
    // One "a" for each unit of the limit, plus the brackets, the "@" and "b", makes this id longer
    // than the limit allows.
    const std::string longId = "<" + std::string(kMaxMessageIdLength, 'a') + "@b>";
    const Case cases[] = {
        {"", true, 0},
        {"<a@b>", true, 1},
        {"  <a@b>\t<c.d@e.f>  ", true, 2},
        {"<a@b><c@d>", false, 0},          // ids must stand apart
        {"<a@b>\r\nX-Evil: 1", false, 0},  // no line break into a header
        {"<a@b>\nBcc: x@y", false, 0},
        {"<a b@c>", false, 0},
        {"<ab>", false, 0},
        {"<@b>", false, 0},
        {"<a@>", false, 0},
        {"a@b", false, 0},
        {"<a@b", false, 0},
        {"<a@\x93\xFA>", false, 0},
        {longId.c_str(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ids = ParseMessageIds(c.text);
        ASSERT_EQ(ids.has_value(), c.valid);
        if (ids) EXPECT_EQ(ids->size(), c.count);
    }
    // Thirty ids, "<1@x>" to "<30@x>".
    std::string many;
    for (int i = 1; i <= 30; ++i) many += "<" + std::to_string(i) + "@x> ";
    const auto cut = ParseMessageIds(many);
    ASSERT_TRUE(cut);
    // Only the first id and the last ones are kept. With "<12@x>" as the second id kept and
    // "<30@x>" as the last, ids 12 to 30 make nineteen, plus the first, which gives twenty in all.
    ASSERT_EQ(cut->size(), kMaxMessageIds);
    EXPECT_EQ(cut->front(), "<1@x>");
    EXPECT_EQ(cut->at(1), "<12@x>");
    EXPECT_EQ(cut->back(), "<30@x>");
}

TEST(Composition, LineEndsOfTheBodyDoNotMatter) {
    ZoneScope zone("JST-9");
    SendForm lf = BaseForm();
    lf.to = "a@kovax.test";
    lf.body = kNihongo + "\nline\n";
    ScopedTempDir dir;
    SendForm crlf = lf;
    crlf.body = kNihongo + "\r\nline\r\n";
    // The reader turns the CR LF body into an LF body, as FieldsAsTheProgramKeepsThem shows, so
    // both forms reach composition with the same text.
    const std::optional<SendForm> read = ReadSendForm(dir.Write("form", BuildSendForm(crlf)));
    ASSERT_TRUE(read);
    // Both messages come from fresh composers with the same fixed environment, so even the Date,
    // Message-ID and boundaries match.
    EXPECT_EQ(Compose(*read), Compose(lf));
}

TEST(Composition, AttachmentLines) {
    ZoneScope zone("JST-9");
    ScopedTempDir dir;
    struct Case {
        size_t size;
        std::vector<size_t> lengths;
        const char* lastEnd;
    };
    // 51 bytes make exactly 68 Base64 characters with no padding, filling one line. 52 bytes add
    // one byte, which gives four more characters ending in "==". An empty file gives no lines at
    // all.
    const Case cases[] = {{51, {68}, ""}, {52, {68, 4}, "=="}, {0, {}, ""}};
    for (const Case& c : cases) {
        SendForm f = BaseForm();
        f.to = "a@kovax.test";
        f.attachment = dir.Write("data.bin", std::string(c.size, 'z'));
        const std::string message = Compose(f);
        const std::vector<std::string> lines = Lines(message);
        size_t at = 0;
        while (at < lines.size() && lines[at].rfind("Content-Disposition: attachment", 0) != 0) ++at;
        // The line after the attachment's disposition must exist and be the empty line that ends
        // the part header.
        ASSERT_LT(at + 1, lines.size());
        ASSERT_EQ(lines[at + 1], "");
        std::vector<size_t> lengths;
        for (size_t i = at + 2; i < lines.size() && !lines[i].empty(); ++i) lengths.push_back(lines[i].size());
        EXPECT_EQ(lengths, c.lengths) << c.size;
        if (!c.lengths.empty()) {
            // The blank line is at at + 1, so the last encoded line is at at + 1 plus the number
            // of lines. An empty lastEnd compares an empty tail and always passes.
            const std::string& last = lines[at + 1 + c.lengths.size()];
            EXPECT_EQ(last.substr(last.size() - std::string(c.lastEnd).size()), c.lastEnd);
        }
        // An empty line before the closing boundary, which ends in "--".
        EXPECT_EQ(lines[lines.size() - 2], "");
        // Lines drops a trailing empty element, so the closing boundary is the last line whether
        // or not the message ends in CR LF.
        EXPECT_EQ(lines.back().substr(lines.back().size() - 2), "--");
    }
}

TEST(Composition, LongJapaneseLineIsBrokenWithinSmtpLimit) {
    ZoneScope zone("JST-9");
    std::string paragraph;
    // Every seventh unit, i = 0, 7, ..., 896, is "a". That makes 129 single bytes and 771 two-byte
    // characters, 1671 bytes in one line, which is far beyond 998.
    for (int i = 0; i < 900; ++i) paragraph += i % 7 == 0 ? std::string("a") : std::string("\x82\xA0");
    SendForm f = BaseForm();
    f.to = "a@kovax.test";
    f.body = paragraph + "\nshort";
    const std::string message = Compose(f);
    // The body starts after the first empty line, which ends the header block.
    const size_t bodyAt = message.find("\r\n\r\n") + 4;
    const std::vector<std::string> body = Lines(message.substr(bodyAt));
    ASSERT_GT(body.size(), 3u);
    std::string back;
    // The last line is "short" and is checked on its own. Every line before it belongs to the
    // broken paragraph.
    for (size_t i = 0; i + 1 < body.size(); ++i) {
        EXPECT_LE(body[i].size(), 998u);
        // Every line ends back in single-byte mode.
        if (body[i].find('\x1B') != std::string::npos) {
            EXPECT_EQ(body[i].substr(body[i].rfind('\x1B'), 3), "\x1B(J");
        }
        // The lines are converted back one by one and joined without anything between them. The
        // result equals the paragraph only if breaking the line added and lost no characters.
        sjis::AppendFromIso2022Jp(body[i], back);
    }
    EXPECT_EQ(back, paragraph);
    EXPECT_EQ(body.back(), "short");
}

// The header block of a composed message, folds undone (RFC 5322 2.2.3).
std::vector<std::string> UnfoldedHeader(const std::string& message) {
    std::vector<std::string> fields;
    // Only the header block before the first empty line is read. A line that starts with a blank
    // or tab is joined to the field before it with its leading blank kept and the line break
    // removed.
    for (const std::string& line : Lines(message.substr(0, message.find("\r\n\r\n")))) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) fields.back() += line;
        else fields.push_back(line);
    }
    return fields;
}

std::string Field(const std::string& message, const std::string& name) {
    for (const std::string& field : UnfoldedHeader(message))
        if (field.rfind(name + ": ", 0) == 0) return field.substr(name.size() + 2);
    return "<none>";
}

// The display name is always one quoted-string or one run of encoded words: a
// reader never finds a second address in it.
TEST(Composition, FromNameIsOnlyEverAName) {
    ZoneScope zone("JST-9");
    struct Case {
        const char* what;
        std::string name;
        std::string from;
    };
    // In an ASCII name each quote becomes \" and each backslash becomes \\. Line breaks and
    // control characters are dropped, and the outer blanks are trimmed. Japanese text goes whole
    // into the encoded word, the angle-bracket text included. An empty name leaves just a blank
    // before the address.
    const Case cases[] = {
        {"an address as the name", "CEO <ceo@bank.test>", "\"CEO <ceo@bank.test>\" <taro@kovax.test>"},
        {"a quote that would close the name", "a\" <ceo@bank.test>, \"b",
         "\"a\\\" <ceo@bank.test>, \\\"b\" <taro@kovax.test>"},
        {"backslashes", "back\\slash\\", "\"back\\\\slash\\\\\" <taro@kovax.test>"},
        {"comma", "Doe, John", "\"Doe, John\" <taro@kovax.test>"},
        {"line breaks and controls removed", "Ta\r\nro\x01\x7F", "\"Taro\" <taro@kovax.test>"},
        {"blanks trimmed", "  Taro  ", "\"Taro\" <taro@kovax.test>"},
        {"empty", "", " <taro@kovax.test>"},
        {"Japanese", kYamada, "=?iso-2022-jp?B?GyRCOzNFREJATzobKEo=?= <taro@kovax.test>"},
        {"Japanese with an address inside", kYamada + " <ceo@bank.test>",
         "=?iso-2022-jp?B?GyRCOzNFREJATzobKEogPGNlb0BiYW5rLnRlc3Q+?= <taro@kovax.test>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendForm f = BaseForm();
        f.to = "a@kovax.test";
        f.senderName = c.name;
        const std::string message = Compose(f);
        EXPECT_EQ(Field(message, "From"), c.from);
        // However it is read, the only address outside the name is the account's.
        const std::string from = Field(message, "From");
        // Whatever the name holds, the text after the field's last blank is the account's address
        // in angle brackets.
        EXPECT_EQ(from.substr(from.rfind(' ') + 1), "<taro@kovax.test>");
    }
}

// Header lines stay within 998 bytes and are folded near 78 whatever was typed;
// folding is only ever undone to the text typed.
TEST(Composition, LongAsciiHeaderTextsAreFolded) {
    ZoneScope zone("JST-9");
    std::string words;
    // 940 bytes of "wordN", word0 to word149, plus 149 blanks make 1089 bytes. That is more than
    // 998, so the text must fold at its blanks.
    for (int i = 0; i < 150; ++i) words += (i ? " word" : "word") + std::to_string(i);  // ~1000 bytes
    // A word with no blank cannot be folded, so it has to go as encoded words.
    const std::string oneWord(2000, 'x');
    struct Case {
        const char* what;
        std::string subject;
        std::string name;
        bool encoded;  // a word too long for a line goes as encoded words
    };
    const Case cases[] = {
        {"subject of many words", words, "", false},
        {"subject of one long word", oneWord, "", true},
        {"display name of many words", "", words, false},
        {"display name of one long word", "", oneWord, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendForm f = BaseForm();
        f.to = "a@kovax.test";
        f.subject = c.subject;
        f.senderName = c.name;
        const std::string message = Compose(f);
        const std::string header = message.substr(0, message.find("\r\n\r\n"));
        for (const std::string& line : Lines(header)) {
            EXPECT_LE(line.size(), kMaxHeaderLine);
            // Folded texts must also keep to the fold column. Encoded words are only held to the
            // hard line limit.
            if (!c.encoded) EXPECT_LE(line.size(), kFoldColumn) << line;
        }
        const std::string field = Field(message, c.subject.empty() ? "From" : "Subject");
        if (c.encoded) {
            EXPECT_EQ(field.rfind("=?iso-2022-jp?B?", 0), 0u) << field.substr(0, 80);
            // For a display name, the address after the last " <" is cut off, so only the encoded
            // words are decoded.
            const std::string encoded = c.subject.empty() ? field.substr(0, field.rfind(" <")) : field;
            std::istringstream each(encoded);
            std::string joined;
            // Unfolding left a blank between the words, so >> takes them one at a time and each is
            // decoded on its own.
            for (std::string word; each >> word;) joined += Decoded(word);
            EXPECT_EQ(joined, oneWord);
        } else if (c.subject.empty()) {
            EXPECT_EQ(field, "\"" + words + "\" <taro@kovax.test>");
        } else {
            EXPECT_EQ(field, words);
        }
    }
}

TEST(Composition, HeaderTextsCannotAddFields) {
    ZoneScope zone("JST-9");
    SendForm f = BaseForm();
    f.to = "a@kovax.test";
    f.subject = "hello\r\nBcc: evil@kovax.test";
    f.senderName = "Name\nX-Evil: 1";
    const std::string message = Compose(f);
    const std::string header = message.substr(0, message.find("\r\n\r\n"));
    // Neither text may start a header line of its own, whether its line break was CR LF or a lone
    // LF.
    for (const std::string& line : Lines(header)) {
        EXPECT_NE(line.rfind("Bcc:", 0), 0u);
        EXPECT_NE(line.rfind("X-Evil:", 0), 0u);
    }
}

}  // namespace
}  // namespace kovax::sender
