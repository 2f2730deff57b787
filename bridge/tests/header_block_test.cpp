/*
 * Checks HeaderBlock, which gathers response header lines one call at a time and renders them, in
 * call order, as CRLF-terminated lines followed by the empty line. A call whose name, value or
 * disposition would break a line or add one returns false and leaves the block failed: its text
 * stays as it was and later calls are refused. Finish is called from a handler inside
 * ProcessRequest and sends that text through the HandlerContext as the response header, reporting
 * its length. A refused block sends nothing, so the handler can still fail.
 */
#include "bridge/header_block.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/testing/fake_request.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::bridge {
namespace {

using ::kovax::testing::ScopedTempDir;
using testing::FakeRequest;

// Even an empty block yields the empty line that ends a header block.
TEST(HeaderBlock, BuildsTheLinesInOrderEndingWithTheEmptyLine) {
    struct Case {
        const char* what;
        std::function<void(HeaderBlock&)> build;
        std::string block;
    } cases[] = {
        {"nothing", [](HeaderBlock&) {}, "\r\n"},
        {"a page",
         [](HeaderBlock& h) {
             h.ContentType("text/html; charset=Shift_JIS");
             h.Add("Cache-Control", "no-store");
         },
         "Content-Type: text/html; charset=Shift_JIS\r\nCache-Control: no-store\r\n\r\n"},
        {"a download",
         [](HeaderBlock& h) {
             h.ContentType("application/octet-stream");
             // The second element of the name pair is an optional UTF-8 name. When given, it is
             // added after the quoted filename as filename*=UTF-8'' with its bytes
             // percent-encoded, a space as %20 and '%' as %25.
             h.ContentDisposition("attachment", {"a b.txt", {}});
         },
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"a b.txt\"\r\n\r\n"},
        // The kanji's 0x5C second byte and a quote are escaped, never read as the end.
        {"a Shift-JIS name",
         [](HeaderBlock& h) { h.ContentDisposition("inline", {"\x95\x5C\"x", {}}); },
         "Content-Disposition: inline; filename=\"\x95\\\x5C\\\"x\"\r\n\r\n"},
        {"both name forms",
         [](HeaderBlock& h) { h.ContentDisposition("attachment", {"\x95\x5C.txt", "\xE8\xA1\xA8 %.txt"}); },
         "Content-Disposition: attachment; filename=\"\x95\\\x5C.txt\"; "
         "filename*=UTF-8''%E8%A1%A8%20%25.txt\r\n\r\n"},
        {"a tab in a value", [](HeaderBlock& h) { h.Add("X-A", "a\tb"); }, "X-A: a\tb\r\n\r\n"},
    };
    for (const Case& c : cases) {
        HeaderBlock block;
        c.build(block);
        EXPECT_FALSE(block.Failed()) << c.what;
        EXPECT_EQ(block.Text(), c.block) << c.what;
    }
}

TEST(HeaderBlock, RefusesWhatWouldAddALineOrBreakOne) {
    struct Case {
        const char* what;
        std::function<bool(HeaderBlock&)> add;
    } cases[] = {
        {"CR LF in a value", [](HeaderBlock& h) { return h.ContentType("text/html\r\nSet-Cookie: a=b"); }},
        {"LF alone", [](HeaderBlock& h) { return h.Add("X-A", "a\nb"); }},
        {"CR alone", [](HeaderBlock& h) { return h.Add("X-A", "a\rb"); }},
        {"NUL", [](HeaderBlock& h) { return h.Add("X-A", std::string_view("a\0b", 3)); }},
        {"DEL", [](HeaderBlock& h) { return h.Add("X-A", "a\x7F"); }},
        {"an empty name", [](HeaderBlock& h) { return h.Add("", "x"); }},
        {"a colon in the name", [](HeaderBlock& h) { return h.Add("X-A: b", "x"); }},
        {"a line break in a file name",
         [](HeaderBlock& h) { return h.ContentDisposition("attachment", {"a\r\nb.txt", {}}); }},
        {"a disposition with parameters",
         [](HeaderBlock& h) { return h.ContentDisposition("attachment; x=1", {"a.txt", {}}); }},
    };
    // Every case starts from a valid Content-Type line. The refused call returns false, marks the
    // block failed and leaves that line as the whole text, and a later valid Add is refused too.
    // Tabs pass, as the test above shows, but CR, LF, NUL and DEL do not.
    for (const Case& c : cases) {
        HeaderBlock block;
        block.ContentType("text/plain");
        EXPECT_FALSE(c.add(block)) << c.what;
        EXPECT_TRUE(block.Failed()) << c.what;
        EXPECT_EQ(block.Text(), "Content-Type: text/plain\r\n\r\n") << c.what;
        EXPECT_FALSE(block.Add("X-Later", "fine")) << c.what;  // the block stays failed
    }
}

// Through the bridge: the header goes out as the response header, the rest as body.
TEST(HeaderBlock, FinishWritesTheBlockAndItsLength) {
    ScopedTempDir temp;
    const BridgeSettings settings{temp.Path(), temp.File("uploadtemp")};
    int32_t length = -1;
    FakeRequest page = FakeRequest::Get("A=1");
    // Finish sends the block as the response header and sets headerLength to its byte count: here
    // the two lines plus the empty line. The text the handler writes afterwards becomes the body.
    ProcessRequest(page,
                   [&](HandlerContext& r, int32_t& headerLength) {
                       HeaderBlock block;
                       block.ContentType("text/plain");
                       block.Add("X-Frame-Options", "DENY");
                       EXPECT_TRUE(block.Finish(r, headerLength));
                       length = headerLength;
                       r.WriteText("body");
                       r.SetResult(kResultSend);
                       return 1;
                   },
                   settings);
    EXPECT_EQ(page.headers, "Content-Type: text/plain\r\nX-Frame-Options: DENY\r\n\r\n");
    EXPECT_EQ(length, int32_t(page.headers.size()));
    EXPECT_EQ(page.written, "body");

    // A refused block writes nothing, so the handler can still fail cleanly.
    FakeRequest refused = FakeRequest::Get("A=1");
    ProcessRequest(refused,
                   [](HandlerContext& r, int32_t& headerLength) {
                       HeaderBlock block;
                       block.Add("Location", "/x\r\n");
                       // headerLength is preset to 7 to show that a refused Finish leaves it
                       // alone. The handler then returns 0 and the bridge answers with its
                       // DllFuncError page.
                       headerLength = 7;
                       EXPECT_FALSE(block.Finish(r, headerLength));
                       EXPECT_EQ(headerLength, 7);
                       return 0;
                   },
                   settings);
    EXPECT_NE(refused.written.find("DllFuncError"), std::string::npos);

    HeaderBlock tooLong;
    // The value alone is kMaxWriteText bytes, so the finished block is longer than that and Finish
    // refuses it.
    tooLong.Add("X-Long", std::string(kMaxWriteText, 'a'));
    FakeRequest big = FakeRequest::Get("A=1");
    ProcessRequest(big,
                   [&](HandlerContext& r, int32_t& headerLength) {
                       EXPECT_FALSE(tooLong.Finish(r, headerLength));
                       return 0;
                   },
                   settings);
}

}  // namespace
}  // namespace kovax::bridge
