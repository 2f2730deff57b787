/*
 * Unit tests for the server's HTTP helpers, each calling a free function directly with literal
 * input and comparing its result. They cover how a handler's raw header block is cut down and
 * given a charset, how a status text, a Range header, HTTP dates and entity tags are read, how a
 * media-type table maps file extensions, and how origins are built from URLs, configured texts and
 * Host values. No server runs and no state is shared, so the tests may run in any order.
 */
#include "server/http_util.h"

#include <gtest/gtest.h>

namespace kovax::server {
namespace {

TEST(SanitizeHeaderBlock, KeepsWellFormedLinesAndAddsTheCharset) {
    // The empty line ends the block, and the kept line comes back with a single CRLF after it.
    EXPECT_EQ(SanitizeHeaderBlock("Content-Type: text/html\r\n\r\n"),
              "Content-Type: text/html; charset=Shift_JIS\r\n");
    // Everything after the first empty line is treated as body and dropped, and an explicit
    // charset is left as it was.
    EXPECT_EQ(SanitizeHeaderBlock("Content-Type: text/html; charset=UTF-8\r\nX-A: 1\r\n\r\nbody: no\r\n"),
              "Content-Type: text/html; charset=UTF-8\r\nX-A: 1\r\n");
    // Bare LF line ends are accepted and written back as CRLF, and a non-HTML type gets no
    // charset.
    EXPECT_EQ(SanitizeHeaderBlock("Content-Type: image/gif\nContent-Disposition: inline\n\n"),
              "Content-Type: image/gif\r\nContent-Disposition: inline\r\n");
    // Framing, security headers and malformed lines are the host's to decide.
    EXPECT_EQ(SanitizeHeaderBlock("Content-Length: 5\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                                  "Content-Security-Policy: *\r\nno colon\r\nBad Name: x\r\nX-B: a\rb\r\n"
                                  ": empty\r\n\r\n"),
              "");
}

TEST(WithCharset, OnlyHtmlWithoutACharset) {
    // The charset is appended with "; charset=Shift_JIS" only when the type is text/html.
    EXPECT_EQ(WithCharset("text/html"), "text/html; charset=Shift_JIS");
    // Surrounding spaces are trimmed and the letter case is kept, while the text/html match itself
    // ignores case.
    EXPECT_EQ(WithCharset(" TEXT/HTML "), "TEXT/HTML; charset=Shift_JIS");
    // Any charset parameter, even one with no space after the semicolon, stops the addition.
    EXPECT_EQ(WithCharset("text/html;charset=euc-jp"), "text/html;charset=euc-jp");
    EXPECT_EQ(WithCharset("text/plain"), "text/plain");
}

TEST(ParseStatusText, CodeAndReason) {
    std::string reason;
    // The reason is the text after the first space.
    EXPECT_EQ(ParseStatusText("200 Ok", reason), 200u);
    EXPECT_EQ(reason, "Ok");
    EXPECT_EQ(ParseStatusText("403", reason), 403u);
    // CR and LF are removed from the reason rather than rejected, so "Not\r\nX: y" becomes the
    // single line "NotX: y".
    EXPECT_EQ(ParseStatusText("404 Not\r\nX: y", reason), 404u);
    EXPECT_EQ(reason, "NotX: y");
    // Only three-digit codes below 600 pass: 600, a two-digit and a four-digit code all give a
    // false result.
    EXPECT_FALSE(ParseStatusText("600 Big", reason));
    EXPECT_FALSE(ParseStatusText("20 Ok", reason));
    EXPECT_FALSE(ParseStatusText("2000", reason));
}

TEST(ParseRange, SingleRangesOnly) {
    struct Case {
        const char* header;
        ByteRange::Kind kind;
        uint64_t first, last;
    } cases[] = {
        {"bytes=0-9", ByteRange::kPart, 0, 9},
        {"bytes=90-", ByteRange::kPart, 90, 99},
        {"bytes=-10", ByteRange::kPart, 90, 99},
        {"bytes=-500", ByteRange::kPart, 0, 99},
        {"bytes=50-500", ByteRange::kPart, 50, 99},
        {"bytes=100-", ByteRange::kUnsatisfiable, 0, 0},
        {"bytes=-0", ByteRange::kUnsatisfiable, 0, 0},
        {"bytes=0-1,5-6", ByteRange::kWhole, 0, 0},
        {"bytes=9-1", ByteRange::kWhole, 0, 0},
        {"items=0-1", ByteRange::kWhole, 0, 0},
        {"bytes=x-1", ByteRange::kWhole, 0, 0},
        {"bytes=99999999999999999999-", ByteRange::kWhole, 0, 0},
    };
    for (const Case& c : cases) {
        // The resource length is 100, so the last byte is 99. An open end runs to 99, "-10" is the
        // last ten bytes 90..99, and a suffix or end past the file is clamped to it. A start at
        // 100 or a zero suffix is unsatisfiable. A list, a reversed pair, another unit, a
        // non-number or an overflowing number make the header be ignored (kWhole).
        const ByteRange r = ParseRange(c.header, 100);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (r.kind == ByteRange::kPart) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

TEST(Validators, DatesAndETags) {
    // The test pairs 784111777 seconds since the epoch with the date shown, and the three date
    // forms below must all parse back to that same instant.
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_EQ(ParseHttpDate(text), 784111777) << text;
    }
    EXPECT_FALSE(ParseHttpDate("yesterday"));
    // A list matches when any tag in it matches, the W/ weak prefix is ignored for the comparison,
    // and "*" matches any tag.
    EXPECT_TRUE(ETagMatches("\"a\", W/\"b\"", "\"b\""));
    EXPECT_TRUE(ETagMatches("*", "\"b\""));
    EXPECT_FALSE(ETagMatches("\"a\"", "\"b\""));
}

TEST(MediaTypes, ByExtensionIgnoringCase) {
    // Comment lines, empty lines and a trailing "# ..." are skipped, and each line maps the
    // extensions after its first word to that word.
    const MediaTypes types = ParseMediaTypes("# comment\ntext/html html htm\nimage/gif gif\n\nimage/x x # y\n");
    // The extension after the last dot is compared without regard to case, and an unknown or
    // missing extension falls back to application/octet-stream.
    EXPECT_EQ(MediaTypeFor("a/page.HTM", types), "text/html");
    EXPECT_EQ(MediaTypeFor("p.gif", types), "image/gif");
    EXPECT_EQ(MediaTypeFor("p.x", types), "image/x");
    EXPECT_EQ(MediaTypeFor("p.y", types), "application/octet-stream");
    EXPECT_EQ(MediaTypeFor("noext", types), "application/octet-stream");
}

// Origins compare by scheme, host and port, the port always explicit.
TEST(Origin, OfUrlsAndConfiguredTexts) {
    struct Case {
        const char* url;
        const char* origin;  // empty: none
    } cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1", "http://127.0.0.1:80"},
        {"https://Mail.Example.JP/home/x.htm?a#b", "https://mail.example.jp:443"},
        {"HTTPS://mail.example.jp:443", "https://mail.example.jp:443"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"null", ""},
        {"", ""},
        {"file:///etc/passwd", ""},
        {"ftp://mail.example.jp", ""},
        {"http://", ""},
        {"http://user@mail.example.jp", ""},
        {"http://mail.example.jp:0", ""},
        {"http://mail.example.jp:65536", ""},
        {"http://mail.example.jp:80x", ""},
        {"http://[::1", ""},
        {"http://a b", ""},
    };
    for (const Case& c : cases) {
        // OriginOfUrl yields an optional, and an empty expected text means it must be empty.
        // Scheme and host are lowercased, the path, query and fragment dropped, the port 80 or 443
        // filled in, and IPv6 brackets kept. "null", other schemes, an empty host, user
        // information, port 0 or above 65535, trailing characters, an unclosed bracket and spaces
        // are all refused.
        const auto origin = OriginOfUrl(c.url);
        EXPECT_EQ(origin ? origin->Text() : "", c.origin) << c.url;
    }
    // A configured origin may end in a bare "/", but any other path, or a text with no scheme, is
    // refused.
    EXPECT_EQ(NormaliseOrigin("https://mail.example.jp/"), "https://mail.example.jp:443");
    EXPECT_FALSE(NormaliseOrigin("https://mail.example.jp/webmail"));
    EXPECT_FALSE(NormaliseOrigin("mail.example.jp"));
    // OriginOfHost trims spaces, keeps a port written in the Host value, and otherwise takes the
    // scheme and default port from its arguments.
    const auto host = OriginOfHost(" 127.0.0.1:8080 ", "http", 80);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Text(), "http://127.0.0.1:8080");
    EXPECT_EQ(OriginOfHost("Mail.example.jp", "https", 443)->Text(), "https://mail.example.jp:443");
}

}  // namespace
}  // namespace kovax::server
