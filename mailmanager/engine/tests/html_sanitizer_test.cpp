/*
 * Tests the HTML sanitizer through exact output strings. SanitizeHtml parses HTML and writes back
 * only allowlisted elements, attributes and style declarations. SanitizeHtmlToShiftJis does so
 * from a given encoding into Shift-JIS, and HtmlAsShiftJisText gives the plain text a reader sees.
 * Images named by cid: are resolved through the cidAddress callback, and one test runs deep
 * nesting on a small thread stack.
 */
#include "mailmanager/engine/html_sanitizer.h"

#include <pthread.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kovax::engine {
namespace {

// The callback maps "logo@x" to a part file and "amp@x" to an address already written as attribute
// text; any other id gets an empty string, meaning no part.
std::string Sanitize(const std::string& html) {
    SanitizeOptions options;
    options.cidAddress = [](std::string_view id) {
        if (id == "logo@x") return std::string("m.1.2.png");
        return id == "amp@x" ? std::string("/q?T=S&amp;FILE=a.png") : std::string();
    };
    return SanitizeHtml(html, options);
}

TEST(SanitizeHtml, WritesBackOnlyTheAllowlist) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Output is written anew: values come back double-quoted, the parser's implied tbody appears,
    // and misnested tags come out closed and reopened. Elements outside the allowlist either go
    // with their content, as script, style and head do, or leave their text behind, as forms and
    // unknown tags do.
    const Case cases[] = {
        {"formatting stays", "<p align=center><b>x</b> &amp; <font color=red>y</font></p>",
         "<p align=\"center\"><b>x</b> &amp; <font color=\"red\">y</font></p>"},
        {"tables stay", "<table border=1><tr><td colspan=2 bgcolor=#fff>c</td></tr></table>",
         "<table border=\"1\"><tbody><tr><td colspan=\"2\" bgcolor=\"#fff\">c</td></tr></tbody></table>"},
        {"script and style go with their content", "a<script>alert(1)</script><style>p{}</style>b", "ab"},
        {"head, title, meta refresh and base go",
         "<html><head><title>t</title><meta http-equiv=refresh content=\"0;url=http://x\">"
         "<meta charset=utf-8><base href=http://x/></head><body>b</body></html>",
         "b"},
        {"event handlers go", "<p onclick=\"x()\" ONMOUSEOVER=y>t</p><img src=cid:logo@x onerror=z>",
         "<p>t</p><img src=\"m.1.2.png\">"},
        {"links open in a new tab without referrer", "<a href=\"https://example.jp/?a=1&amp;b=2\">l</a>",
         "<a href=\"https://example.jp/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\">l</a>"},
        {"javascript: link, however spelt", "<a href=\" java\tscript:alert(1)\">l</a><a href=\"JavaScript:x\">m</a>",
         "<a>l</a><a>m</a>"},
        {"data: and relative links", "<a href=\"data:text/html,<script>\">d</a><a href=\"../x\">r</a>",
         "<a>d</a><a>r</a>"},
        {"mailto and fragment links stay", "<a href=mailto:a@example.jp>m</a><a href=#top>t</a>",
         "<a href=\"mailto:a@example.jp\" target=\"_blank\" rel=\"noopener noreferrer\">m</a>"
         "<a href=\"#top\" target=\"_blank\" rel=\"noopener noreferrer\">t</a>"},
        {"forms go, their text stays", "<form action=http://x><input name=a><button>go</button>text</form>", "text"},
        {"frames, objects and embeds go",
         "<iframe src=http://x>f</iframe><object data=x>o</object><embed src=x><frameset></frameset>z", "z"},
        {"unknown elements give way to their content", "<blink>on</blink><custom-tag x=1>c</custom-tag>", "onc"},
        {"svg and math go", "<svg><script>x</script></svg><math><mi>x</mi></math>k", "k"},
        {"remote image becomes its address as text", "<img src=\"http://track.example.jp/p.gif?u=1\" width=1>",
         "[image: http://track.example.jp/p.gif?u=1]"},
        {"cid image points at the part file", "<img src=\"cid:logo%40x\" alt=Logo width=20>",
         "<img src=\"m.1.2.png\" alt=\"Logo\" width=\"20\">"},
        {"cid address is attribute text already", "<img src=cid:amp@x>", "<img src=\"/q?T=S&amp;FILE=a.png\">"},
        {"cid of no part is its address as text", "<img src=cid:none>", "[image: cid:none]"},
        {"other image sources go", "<img src=\"file:///etc/passwd\"><img src=x.png><img>", ""},
        {"data image stays", "<img src=\"data:image/png;base64,iVBO\">", "<img src=\"data:image/png;base64,iVBO\">"},
        {"other data goes", "<img src=\"data:image/svg+xml,<svg onload=x>\">", ""},
        {"style keeps allowlisted properties",
         "<p style=\"color: red; position: fixed; FONT-SIZE:12px; behavior: url(x.htc)\">s</p>",
         "<p style=\"color: red; font-size: 12px\">s</p>"},
        {"style never loads",
         "<p style=\"background-color: url(http://x); color: expression(alert(1)); width: \\75rl(x)\">s</p>",
         "<p>s</p>"},
        {"colour functions stay", "<span style=\"color: rgb(1, 2, 3)\">s</span>",
         "<span style=\"color: rgb(1, 2, 3)\">s</span>"},
        {"text is escaped again", "<p>&lt;script&gt; &quot;</p>", "<p>&lt;script&gt; &quot;</p>"},
        {"comments go", "a<!-- <script>x</script> -->b", "ab"},
        {"broken markup is closed", "<b><i>x</b>y", "<b><i>x</i></b><i>y</i>"},
        {"ids, names and classes go", "<div id=a class=b name=c>d</div>", "<div>d</div>"},
    };
    // Only https, mailto and fragment links keep their href, each with target and rel added; other
    // links keep the element without it. A remote image becomes "[image: address]" text. A cid:
    // source is percent-decoded, looked up and inserted as returned, and an unknown id becomes
    // text too. Other sources, svg data included, drop the image.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Style keeps allowlisted properties, lower-cased and rejoined with "; "; a style whose
        // declarations all load or run loses the whole attribute.
        EXPECT_EQ(Sanitize(c.in), c.out);
    }
}

// Gumbo frees its tree recursively and searches its open elements for every
// tag: 100,000 nested elements once overflowed a small stack and took seconds.
TEST(SanitizeHtml, DeepNestingKeepsItsTextOnASmallStack) {
    // Each opening is repeated 100,000 times and sanitized on a thread with a 1 MiB stack. The
    // text must survive and the output stay under 10,000 bytes, so the nesting is not written back
    // whole.
    for (const std::string open : {"<div>", "<span>", "<b>", "<table><tr><td>", "<ul><li>", "<font size=2>"}) {
        SCOPED_TRACE(open);
        std::string html;
        for (int i = 0; i < 100000; ++i) html += open;
        html += "deep text";
        std::string out;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 1024 * 1024);
        pthread_t thread;
        // A lambda without captures converts to the function pointer pthread_create takes; the
        // pair carries the input and where to put the output.
        auto run = [](void* argument) -> void* {
            auto* job = static_cast<std::pair<const std::string*, std::string*>*>(argument);
            *job->second = Sanitize(*job->first);
            return nullptr;
        };
        std::pair<const std::string*, std::string*> job{&html, &out};
        ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
        // Joining before the checks makes out complete and keeps html and out alive for the whole
        // run of the thread.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        EXPECT_NE(out.find("deep text"), std::string::npos);
        EXPECT_LT(out.size(), 10000u);
    }
}

TEST(SanitizeHtmlToShiftJis, EachEncodingComesOutAsShiftJisWithReferences) {
    struct Case {
        const char* what;
        HtmlEncoding encoding;
        std::string in, out;
    };
    // Named references such as &eacute; come back as hex references, and bytes that form no
    // character as '?'. UTF-8 input is converted, and what Shift-JIS lacks, private-use code
    // points included, is written as a hex reference.
    const Case cases[] = {
        {"Shift-JIS as it came, a second byte like \\ or @ included", HtmlEncoding::kShiftJis,
         "<p>\x95\x5C \xB1\xB2 \x87\x40</p>", "<p>\x95\x5C \xB1\xB2 \x87\x40</p>"},
        {"references for what Shift-JIS lacks", HtmlEncoding::kShiftJis, "<b>&#x1F600; &eacute;</b>",
         "<b>&#x1F600; &#xE9;</b>"},
        {"bytes that form no character", HtmlEncoding::kShiftJis, "<p>\x81<b>x</b>\xFD</p>", "<p>?<b>x</b>?</p>"},
        // The code point a Shift-JIS character travels as, named by a reference:
        // only a valid character comes back as bytes, never "<" and "s".
        {"references to the carrier code points", HtmlEncoding::kShiftJis, "<p>&#xF8140;&#xF3C73;</p>",
         "<p>\x81\x40&#xF3C73;</p>"},
        {"UTF-8", HtmlEncoding::kUtf8, "<p>\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80</p>",
         "<p>\x93\xFA\x96\x7B &#x1F600;</p>"},
        {"UTF-8 private use stays a reference", HtmlEncoding::kUtf8, "<p>\xF3\xB8\x85\x80</p>", "<p>&#xF8140;</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The options are left default-constructed.
        EXPECT_EQ(SanitizeHtmlToShiftJis(c.in, c.encoding, {}), c.out);
    }
}

TEST(HtmlAsShiftJisText, WhatAReaderSees) {
    struct Case {
        const char* what;
        HtmlEncoding encoding;
        std::string in, out;
    };
    // Blocks take their own lines, and paragraphs leave an empty line between. White space
    // collapses outside pre, while &nbsp; stays as spaces. Cells are set apart by a blank and rows
    // by lines. Missing characters become '?', and each non-empty result ends in a line feed.
    const Case cases[] = {
        {"tags go, references are decoded", HtmlEncoding::kUtf8, "<p>Tom &amp; <b>Jerry</b> &lt;3</p>",
         "Tom & Jerry <3\n"},
        {"script, style and the head go with their content", HtmlEncoding::kUtf8,
         "<html><head><title>t</title><style>p{}</style></head><body>a<script>x()</script>b</body></html>", "ab\n"},
        {"blocks take lines, paragraphs an empty one between", HtmlEncoding::kUtf8,
         "<p>one</p><p>two</p><div>three</div><div>four<br>five</div><ul><li>six<li>seven</ul>",
         "one\n\ntwo\n\nthree\nfour\nfive\n\nsix\nseven\n"},
        {"white space runs together outside pre", HtmlEncoding::kUtf8,
         "<p>\r\n  wrapped\r\n  line&nbsp;&nbsp;x </p><pre>  kept\n   as is</pre>",
         "wrapped line  x\n\n  kept\n   as is\n"},
        {"table cells apart, rows on lines", HtmlEncoding::kUtf8,
         "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc\n"},
        {"what Shift-JIS lacks is ?", HtmlEncoding::kUtf8, "\xE6\x97\xA5 &#x1F600; caf\xC3\xA9", "\x93\xFA ? caf?\n"},
        {"Shift-JIS stays", HtmlEncoding::kShiftJis, "<p>\x95\x5C &eacute;</p>", "\x95\x5C ?\n"},
        {"nothing to read", HtmlEncoding::kUtf8, "<img src=x><!-- c -->", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HtmlAsShiftJisText(c.in, c.encoding), c.out);
    }
}

}  // namespace
}  // namespace kovax::engine
