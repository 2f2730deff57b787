// Whole messages shaped as mail arrives today, one real-world pattern each,
// rendered through the exports: the decoded text that must appear in the page
// and in the text rendering, and what must never appear in them.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mailmanager/engine/tests/mime_test_support.h"
#include "mailmanager/tessivar.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::engine {
namespace {

using kovax::testing::ReadWholeFile;
using kovax::testing::ScopedTempDir;
using kovax::testing::SortedNames;
using testing::FixturePath;

// One fixture message and its expectations. Each string is sought as a byte substring of the whole
// output, so neither order nor position is checked, and an empty list checks nothing.
struct TodayMail {
    // Resolved through FixturePath("today/" + message).
    const char* message;  // in fixtures/today
    // Shown only in the scoped trace of a failure.
    const char* pattern;
    // Page strings are the raw bytes written, including character references such as "&#x1F600;"
    // for what the page's encoding cannot hold.
    std::vector<std::string> pageHas, pageLacks;
    // The text rendering writes "?" where the page writes a reference, which is why some rows
    // require "?" in the text and forbid "&#x".
    std::vector<std::string> textHas, textLacks;
    // Compared with SortedNames by EXPECT_EQ, so the list must be sorted; an empty list means no
    // attachment file is written.
    std::vector<std::string> files;  // attachment files the page writes, sorted
};

// One row per message pattern. The lacks lists guard what must not survive, such as raw "=E6"
// quoted-printable bytes, "=?" encoded words and "\x1b" escape bytes from JIS input. In the
// newsletter they also guard against any script, handler, form, style or remote image source; the
// page shows remote images as an "[image: url]" note instead.
const TodayMail kMessages[] = {
        {"utf8_base64.eml",
         "UTF-8 in base64, an emoji in subject and body",
         {"\x8c\x8f\x96\xbc" "&#x1F600;", "\x93\xfa\x96{\x8c\xea" "&#x1F600;", "&lt;user@example.jp&gt;"},
         {"5pel"},
         {"\x93\xfa\x96{\x8c\xea?"},
         {"&#x"},
         {}},
        {"utf8_qp.eml",
         "UTF-8 in quoted-printable",
         {"\x93\xfa\x96{\x8c\xea caf" "&#xE9;"},
         {"=E6"},
         {"\x93\xfa\x96{\x8c\xea caf?"},
         {},
         {}},
        {"sjis_base64.eml",
         "Shift_JIS in base64",
         {"\x8a\xbf\x8e\x9a", "\x93\xfa\x96{\x8c\xea \xb1\xb2\xb3 \x87@"},
         {},
         {"\x93\xfa\x96{\x8c\xea \xb1\xb2\xb3 \x87@"},
         {},
         {}},
        {"outlook_related.eml",
         "an Outlook alternative with a related HTML body and its logo",
         {"<p>Regards</p><img src=\"image001.png\">"},
         {"PLAIN ALTERNATIVE", "Content-Type", "cid:", "<center><img"},
         {"PLAIN ALTERNATIVE"},
         {"Content-Type"},
         {"image001.png"}},
        {"bounce.eml",
         "a bounce with the returned message",
         {"Final-Recipient: rfc822; &lt;user@example.jp&gt;", "delivered to &lt;user@example.jp&gt;", "<strong>" "\x89\xef\x8b" "c" "</strong>", "\x96\xbe\x93\xfa\x82\xc5\x82\xb7"},
         {"Subject: =?", "\x1b"},
         {"Subject: \x89\xef\x8b" "c", "\x96\xbe\x93\xfa\x82\xc5\x82\xb7"},
         {"\x1b"},
         {}},
        {"prejis.eml",
         "pre-MIME mail in raw JIS",
         {"<strong>\x89\xef\x8b" "c</strong>", "\x96\xbe\x93\xfa\x82\xc5\x82\xb7"},
         {"\x1b"},
         {"\x96\xbe\x93\xfa\x82\xc5\x82\xb7"},
         {"\x1b"},
         {}},
        {"utf8_html_alt.eml",
         "UTF-8 HTML with a plain alternative",
         {"<p>HTML ""\x93\xfa\x96{"" &#x1F600;</p>"},
         {"PLAIN", "charset", "<meta"},
         {"PLAIN ""\x93\xfa\x96{"},
         {"<p>"},
         {}},
        {"sjis_phone.eml",
         "Shift_JIS 8bit from a phone",
         {"\xb9\xb0\xc0\xb2 \x87@ \x8a\xbf"},
         {},
         {"\xb9\xb0\xc0\xb2 \x87@ \x8a\xbf"},
         {},
         {}},
        {"eucjp.eml",
         "EUC-JP",
         {"\x8a\xbf\x8e\x9a\x82\xa9\x82\xc8"},
         {},
         {"\x8a\xbf\x8e\x9a\x82\xa9\x82\xc8"},
         {},
         {}},
        {"iso2022jp_kana.eml",
         "ISO-2022-JP with half-width kana and row 13",
         {"\x89\xef\x8b" "c", "\xb1\xb2 \x87@\x8a\xbf"},
         {},
         {"\xb1\xb2 \x87@\x8a\xbf"},
         {},
         {}},
        {"raw_headers.eml",
         "unencoded UTF-8 and Shift-JIS headers",
         {"\x8eR\x93" "c &lt;yamada@example.jp&gt;", "\x89\xd4\x8eq &lt;hanako@example.jp&gt;", "<strong>\x90\xb6\x82\xcc\x8c\x8f\x96\xbc</strong>"},
         {},
         {},
         {},
         {}},
        {"charsets.eml",
         "each charset alias",
         {"x-sjis: \x8a\xbf", "cp932: \x8e\x9a", "windows-31j: \x82\xa9", "MS932: \x82\xc8", "csISO2022JP: \x89\xef", "ISO-2022-JP-2: \x8b" "c", "ISO-8859-1: &#xE9;", "windows-1252: &#x20AC;", "us-ascii: plain"},
         {},
         {"ISO-8859-1: ?", "MS932: \x82\xc8"},
         {},
         {}},
        {"rfc2231.eml",
         "RFC 2231 names: single, continued with a language, and an encoded word",
         {"\x8c\xa9\x90\xcf.pdf", "\x90\xbf\x8b\x81\x8f\x91.pdf", "\x94[\x95i.pdf"},
         {"%E8", "=?UTF-8?"},
         {},
         {},
         {"\x8c\xa9\x90\xcf.pdf", "\x90\xbf\x8b\x81\x8f\x91.pdf", "\x94[\x95i.pdf"}},
        {"newsletter.eml",
         "a newsletter with script, handlers, a tracking pixel, remote images, a javascript: link, a form, style and a cid image",
         {"<h1>Sale</h1>", "[image: http://tracker.example.com/open.gif?id=42]", "[image: https://cdn.example.com/banner.jpg]", "<a href=\"https://shop.example.com/\" target=\"_blank\" rel=\"noopener noreferrer\">shop</a>", "<a>win</a>", "<img src=\"newsletter.1.2.gif\">"},
         {"<script", "onload", "onclick", "javascript:", "<form", "<input", "password", "<style", "url(", "src=\"http", "cookie"},
         {"Sale\r\n\r\nwin shop"},
         {"<", "steal", "cookie", "url("},
         {"newsletter.1.2.gif"}},
};

TEST(TodayMail, PagesAndTextShowEveryCharacterAndNothingLive) {
    for (const TodayMail& m : kMessages) {
        // Every failure inside the loop carries the message name and its pattern.
        SCOPED_TRACE(std::string(m.message) + ": " + m.pattern);
        // A fresh temporary directory per message keeps one row's attachment files out of the next
        // row's listing.
        ScopedTempDir out;
        const std::string attachments = out.File("files") + "/";
        // An ASSERT that fails inside the loop returns from the test, so later messages go
        // unchecked.
        ASSERT_EQ(::mkdir(attachments.c_str(), 0755), 0);
        const std::string message = FixturePath(std::string("today/") + m.message);

        MailMessage_MailToHtml(message.c_str(), out.File("page.htm").c_str(), attachments.c_str(), "");
        ASSERT_STREQ(Tessivar_LastError(), "");
        const std::string page = ReadWholeFile(out.File("page.htm"));
        // EXPECT keeps going after a miss, so every missing or unwanted string is reported.
        for (const std::string& s : m.pageHas) EXPECT_NE(page.find(s), std::string::npos) << "page lacks " << s;
        for (const std::string& s : m.pageLacks) EXPECT_EQ(page.find(s), std::string::npos) << "page has " << s;
        EXPECT_EQ(SortedNames(attachments), m.files);

        // The text rendering reads the same message again and takes no attachment directory.
        MailMessage_MailToText(message.c_str(), out.File("text.txt").c_str());
        ASSERT_STREQ(Tessivar_LastError(), "");
        const std::string text = ReadWholeFile(out.File("text.txt"));
        for (const std::string& s : m.textHas) EXPECT_NE(text.find(s), std::string::npos) << "text lacks " << s;
        for (const std::string& s : m.textLacks) EXPECT_EQ(text.find(s), std::string::npos) << "text has " << s;
    }
}

}  // namespace
}  // namespace kovax::engine
