/*
 * Runs ProcessRequest end to end with a FakeRequest standing in for the host connection. Each test
 * scripts a method, query or body, runs a handler lambda against the HandlerContext, then checks
 * what the fake recorded: status, header block, written bytes, redirect or local URL, and read
 * sizes. BridgeTest gives every test its own ScopedTempDir. Settings passes that directory as the
 * working directory and its uploadtemp child as the upload root, and Leftovers checks that the
 * bridge removed its own files afterwards. Several handlers return 0 without a result; those tests
 * check only what the handler saw, not the page.
 */
#include "bridge/bridge.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/extension_abi.h"
#include "bridge/request_decoder.h"
#include "bridge/testing/fake_request.h"
#include "platform/directory.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax::bridge {
namespace {

using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::ScopedTempDir;
using testing::FakeRequest;

// Handlers write this block first. Its length, "Content-Type: text/html" (23 bytes) plus two CR LF
// pairs, makes 27 bytes, which they pass back as headerLength so the bridge splits it off for
// SendResponseHeader.
constexpr char kHtmlHeader[] = "Content-Type: text/html\r\n\r\n";

// Writes a page: the 27-byte header, then `body`.
HandlerFunction PageHandler(std::string body) {
    // The lambda captures body by move, so the returned HandlerFunction keeps its own copy after
    // PageHandler returns.
    return [body = std::move(body)](HandlerContext& request, int32_t& headerLength) {
        request.WriteText(kHtmlHeader);
        // sizeof counts the terminating NUL, hence the minus one: 28 - 1 = 27 header bytes.
        headerLength = sizeof kHtmlHeader - 1;
        request.WriteText(body.c_str());
        // kResultSend asks for the written output to be sent as a page. A return of 0 instead
        // fails the request as DllFuncError, as the failure cases show.
        request.SetResult(kResultSend);
        return 1;
    };
}

class BridgeTest : public ::testing::Test {
protected:
    // Parameter and output files go into the temporary directory itself and uploads under its
    // uploadtemp child. Leftovers skips that child, and the upload tests check it separately.
    BridgeSettings Settings() const { return {temp_.Path(), temp_.File("uploadtemp")}; }

    uint32_t Run(FakeRequest& request, const HandlerFunction& handler) {
        return ProcessRequest(request, handler, Settings());
    }

    // Whatever a request left in the temporary directory, uploads aside.
    std::vector<std::string> Leftovers() const {
        std::vector<DirEntry> entries;
        // The "*" pattern lists every entry. uploadtemp is skipped because it serves as the upload
        // root, which is created when missing.
        ListDirectory(temp_.Path(), "*", entries);
        std::vector<std::string> names;
        for (const DirEntry& e : entries) {
            if (e.name != "uploadtemp") names.push_back(e.name);
        }
        return names;
    }

    // Checks the shape of an ordinary bridge failure: KOVAX_STATUS_ERROR to the host, yet a 200
    // status with the HTML header, ErrorPage(error) as the whole body, and nothing left behind.
    // Refusals that carry their own status (413, 405, 403) are checked apart.
    void ExpectErrorPage(const FakeRequest& request, uint32_t status, const std::string& error) {
        EXPECT_EQ(status, KOVAX_STATUS_ERROR) << error;
        EXPECT_EQ(request.statusCode, 200u) << error;
        EXPECT_EQ(request.statusText, "200 Ok") << error;
        EXPECT_EQ(request.headers, kHtmlHeader) << error;
        EXPECT_EQ(request.written, ErrorPage(error));
        EXPECT_TRUE(Leftovers().empty()) << error;
    }

    ScopedTempDir temp_;
};

TEST_F(BridgeTest, PageIsSentWithItsHeaderBlockAndExactBody) {
    FakeRequest request = FakeRequest::Get("TYPE=PAGE");
    EXPECT_EQ(Run(request, PageHandler("<p>hello</p>")), KOVAX_STATUS_SUCCESS);
    EXPECT_EQ(request.statusCode, 200u);
    EXPECT_EQ(request.statusText, "200 Ok");
    // Exactly one header call is expected, carrying only the header block, while the body alone
    // lands in written.
    EXPECT_EQ(request.headerCalls, 1);
    EXPECT_EQ(request.headers, kHtmlHeader);
    EXPECT_EQ(request.written, "<p>hello</p>");
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BridgeTest, BodiesOfEveryLengthAreSentCompletely) {
    // The lengths run from empty, through the neighbours of 1000, to well past 65536 bytes. Each
    // body must arrive byte for byte.
    for (const size_t length : {0, 1, 999, 1000, 1001, 3000, 70000, 200000}) {
        std::string body(length, 'x');
        // Every 997th byte gets a letter, so a piece sent twice, dropped or reordered fails the
        // comparison. For example, byte 997 gets 'a' + 997 % 26 = 'a' + 9 = 'j'.
        for (size_t i = 0; i < length; i += 997) body[i] = char('a' + i % 26);
        const std::string file = temp_.Write("body.bin", body);
        FakeRequest request = FakeRequest::Get("A=1");
        const uint32_t status = Run(request, [&](HandlerContext& r, int32_t& headerLength) {
            r.WriteText(kHtmlHeader);
            headerLength = sizeof kHtmlHeader - 1;
            // Returning 0 fails the whole request, so a file that cannot be appended shows up as a
            // non-success status.
            if (!r.WriteFileToOutput(file)) return 0;
            r.SetResult(kResultSend);
            return 1;
        });
        EXPECT_EQ(status, KOVAX_STATUS_SUCCESS) << length;
        EXPECT_EQ(request.written, body) << length;
        // The body file sits in the same temporary directory, so it is removed before Leftovers
        // would report it.
        std::filesystem::remove(file);
        EXPECT_TRUE(Leftovers().empty()) << length;
    }
}

// What was written before the discard, flushed to the file or still buffered,
// never reaches the client.
TEST_F(BridgeTest, DiscardedOutputIsReplacedByWhatFollows) {
    const std::string piece(50000, 'x');
    // Writing 50000 and then 200000 bytes before the discard covers both states the comment above
    // names. Only the header block written after the discard may be sent.
    for (const int pieces : {1, 4}) {
        FakeRequest request = FakeRequest::Get("A=1");
        Run(request, [&](HandlerContext& r, int32_t& length) {
            r.WriteText("Content-Type: text/plain\r\n\r\n");
            for (int i = 0; i < pieces; ++i) r.WriteText(piece.c_str());
            EXPECT_TRUE(r.DiscardOutput());
            r.WriteText(kHtmlHeader);
            length = sizeof kHtmlHeader - 1;
            r.WriteText("<p>other</p>");
            r.SetResult(kResultSend);
            return 1;
        });
        EXPECT_EQ(request.headers, kHtmlHeader) << pieces;
        EXPECT_EQ(request.written, "<p>other</p>") << pieces;
    }
}

// Files the handler appends are referred to, not copied; the client gets the
// same bytes whether the host takes them as files or as written pieces.
TEST_F(BridgeTest, FilesHandedToTheHostGiveTheSameBytesAsPieces) {
    // The data files live in their own ScopedTempDir, so Leftovers, which lists temp_, sees only
    // what the bridge made.
    const ScopedTempDir data;
    const std::string big = data.Write("big.htm", std::string(70000, 'b') + "end");
    const std::string small = data.Write("small.htm", "<i>small</i>");
    const std::string empty = data.Write("empty.htm", "");
    const std::string header = data.Write("header.txt", std::string(kHtmlHeader) + "<p>body in the header file");
    // Each case lists the handler's output and the split the client should see. headers is what
    // SendResponseHeader gets and body is what gets written. In "header over a file", headerLength
    // is 30 while the text holds 25 bytes, so the header also takes the first 5 bytes of
    // small.htm, "<i>sm".
    struct Case {
        const char* name;
        int32_t headerLength;
        std::vector<std::string> output;  // a text, or "@path" for a file
        std::string headers;
        std::string body;
    } cases[] = {
        {"text only", 27, {kHtmlHeader, "<p>text</p>"}, kHtmlHeader, "<p>text</p>"},
        {"one file", 27, {kHtmlHeader, "@" + big}, kHtmlHeader, std::string(70000, 'b') + "end"},
        {"texts and files", 27, {kHtmlHeader, "a", "@" + small, "b", "@" + empty, "@" + small, "c"}, kHtmlHeader,
         "a<i>small</i>b<i>small</i>c"},
        {"header in a file", 27, {"@" + header, "!"}, kHtmlHeader, "<p>body in the header file!"},
        {"header over a file", 30, {"Content-Type: text/html\r\n", "@" + small}, "Content-Type: text/html\r\n<i>sm",
         "all</i>"},
    };
    for (const Case& c : cases) {
        // Each case runs twice: once with the host refusing files, so the bridge writes their
        // bytes itself, and once with the host taking them through SendFile.
        for (const bool takeFiles : {false, true}) {
            FakeRequest request = FakeRequest::Get("A=1");
            request.takeFiles = takeFiles;
            Run(request, [&](HandlerContext& r, int32_t& headerLength) {
                for (const std::string& part : c.output) {
                    if (part.starts_with('@')) {
                        EXPECT_TRUE(r.WriteFileToOutput(part.substr(1)));
                    } else {
                        r.WriteText(part.c_str());
                    }
                }
                headerLength = c.headerLength;
                r.SetResult(kResultSend);
                return 1;
            });
            EXPECT_EQ(request.headers, c.headers) << c.name << takeFiles;
            EXPECT_EQ(request.written, c.body) << c.name << takeFiles;
            // Of these cases, only "one file" passes the size test, with a 70003-byte body. The
            // others have 27 bytes of body or fewer.
            if (takeFiles && c.body.size() > 27) EXPECT_GT(request.filesTaken, 0) << c.name;
            EXPECT_TRUE(Leftovers().empty()) << c.name;
        }
    }
}

// Past the limit of references, files are copied; a discard drops both kinds.
TEST_F(BridgeTest, ManyFilesAndDiscardedFiles) {
    const ScopedTempDir data;
    const std::string small = data.Write("small.htm", "<i>x</i>");
    // This is six more files than kMaxOutputReferences, so the last ones must be copied into the
    // output instead of referred to. Even so, the client must see every index followed by the
    // file's text.
    const size_t count = kMaxOutputReferences + 6;
    std::string expected;
    for (size_t i = 0; i < count; ++i) expected += std::to_string(i) + "<i>x</i>";
    for (const bool takeFiles : {false, true}) {
        FakeRequest request = FakeRequest::Get("A=1");
        request.takeFiles = takeFiles;
        Run(request, [&](HandlerContext& r, int32_t& headerLength) {
            // A file reference made before the discard must vanish with it, which is why expected
            // starts with index 0 and holds no extra file text.
            r.WriteFileToOutput(small);
            EXPECT_TRUE(r.DiscardOutput());
            r.WriteText(kHtmlHeader);
            headerLength = sizeof kHtmlHeader - 1;
            for (size_t i = 0; i < count; ++i) {
                r.WriteText(std::to_string(i).c_str());
                EXPECT_TRUE(r.WriteFileToOutput(small));
            }
            r.SetResult(kResultSend);
            return 1;
        });
        EXPECT_EQ(request.written, expected) << takeFiles;
    }
    // A redirect target may come from a file too.
    const std::string target = data.Write("target.txt", "/static/a.htm");
    FakeRequest request = FakeRequest::Get("A=1");
    Run(request, [&](HandlerContext& r, int32_t&) {
        // The whole output, here the file's 13 bytes, becomes the target. It starts with "/", so
        // it goes to SendUrl.
        r.WriteFileToOutput(target);
        r.SetResult(kResultRedirect);
        return 1;
    });
    EXPECT_EQ(request.localUrl, "/static/a.htm");
}

TEST_F(BridgeTest, HeaderLengthOutsideTheFileReadsOnlyWhatIsThere) {
    // -5 lies before the start of the output and 1 << 30 lies far past its end. Either way, the
    // header and the body together must equal exactly what was written.
    for (const int32_t headerLength : {-5, 1 << 30}) {
        FakeRequest request = FakeRequest::Get("A=1");
        Run(request, [&](HandlerContext& r, int32_t& length) {
            r.WriteText("Content-Type: text/plain\r\n\r\nbody");
            length = headerLength;
            r.SetResult(kResultSend);
            return 1;
        });
        EXPECT_EQ(request.headers + request.written, "Content-Type: text/plain\r\n\r\nbody");
    }
}

TEST_F(BridgeTest, RedirectOrLocalUrlByTheFirstCharacter) {
    // Output starting with "/" goes to SendUrl as a local URL; anything else, absolute or
    // relative, goes to SendRedirect. Neither path sends a header block.
    struct Case {
        std::string output;
        std::string redirect;
        std::string localUrl;
    } cases[] = {
        {"/x/y.htm", "", "/x/y.htm"},
        {"http://example.jp/a?b=c", "http://example.jp/a?b=c", ""},
        {"x/y.htm", "x/y.htm", ""},
    };
    for (const Case& c : cases) {
        FakeRequest request = FakeRequest::Get("A=1");
        const uint32_t status = Run(request, [&](HandlerContext& r, int32_t&) {
            r.WriteText(c.output.c_str());
            r.SetResult(kResultRedirect);
            return 1;
        });
        EXPECT_EQ(status, KOVAX_STATUS_SUCCESS);
        EXPECT_EQ(request.redirect, c.redirect);
        EXPECT_EQ(request.localUrl, c.localUrl);
        EXPECT_EQ(request.headerCalls, 0);
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(BridgeTest, EachFailureGetsItsErrorPageAndLeavesNoFile) {
    // result(code) writes some output and then sets the given result code, so the case table can
    // try known and unknown codes with one handler shape.
    const auto result = [](int code) {
        return [code](HandlerContext& r, int32_t&) {
            r.WriteText("partial");
            r.SetResult(code);
            return 1;
        };
    };
    // The output file vanishes under the handler (the bridge reopens it by name).
    const auto outputRemoved = [this](int code) {
        return [this, code](HandlerContext& r, int32_t&) {
            std::vector<DirEntry> files;
            // Lists the "VZ" entries in the temporary directory and removes those ending in "1",
            // so when the result is acted on there is nothing to send or to read a target from.
            ListDirectory(temp_.Path(), "VZ*", files);
            for (const DirEntry& f : files) {
                if (f.name.ends_with("1")) std::filesystem::remove(temp_.File(f.name));
            }
            r.SetResult(code);
            return 1;
        };
    };
    // A redirect target holding CR LF and a further header line is refused as DllReturnError
    // instead of reaching SendRedirect.
    const HandlerFunction headerInjection = [](HandlerContext& r, int32_t&) {
        r.WriteText("/ok\r\nSet-Cookie: x=1");
        r.SetResult(kResultRedirect);
        return 1;
    };
    // A result set before the throw must not let output go out: the exception makes the request a
    // DllFuncError.
    const HandlerFunction throwsAfterResult = [](HandlerContext& r, int32_t&) -> int {
        r.SetResult(kResultSend);
        throw std::runtime_error("handler failure");
    };
    // An empty query, one starting with "&" and a HEAD request fail as KeyCreateError. A return of
    // 0, unknown codes, a throw and an empty HandlerFunction fail as DllFuncError. Result 4 fails
    // as DllFuncParameterError, and unusable output as DllReturnError.
    struct Case {
        std::string query;
        std::string method;
        HandlerFunction handler;
        std::string error;
    } cases[] = {
        {"", "GET", result(1), "KeyCreateError"},
        {"&A=1", "GET", result(1), "KeyCreateError"},
        {"A=1", "HEAD", result(1), "KeyCreateError"},
        {"A=1", "GET", [](HandlerContext&, int32_t&) { return 0; }, "DllFuncError"},
        {"A=1", "GET", result(3), "DllFuncError"},
        {"A=1", "GET", result(9999), "DllFuncError"},
        {"A=1", "GET", throwsAfterResult, "DllFuncError"},
        {"A=1", "GET", HandlerFunction(), "DllFuncError"},
        {"A=1", "GET", result(4), "DllFuncParameterError"},
        {"A=1", "GET", outputRemoved(kResultSend), "DllReturnError"},
        {"A=1", "GET", outputRemoved(kResultRedirect), "DllReturnError"},
        {"A=1", "GET", headerInjection, "DllReturnError"},
    };
    for (const Case& c : cases) {
        FakeRequest request = FakeRequest::Get(c.query);
        request.method = c.method;
        ExpectErrorPage(request, Run(request, c.handler), c.error);
        // No failure reaches SendRedirect or SendUrl, including the two redirect cases.
        EXPECT_TRUE(request.redirect.empty() && request.localUrl.empty()) << c.error;
    }
    // Pins the exact bytes of an error page, on which every ExpectErrorPage comparison relies.
    EXPECT_EQ(ErrorPage("DllFuncError"),
              "<HTML><BODY><center><HEAD><TITLE>V_BRIDGE</TITLE></HEAD><P></P><P></P><P>"
              "<H1>SERVER ERROR!!!</P><P>DllFuncError</H1></P></center></BODY></HTML>");
}

TEST_F(BridgeTest, ParameterFileThatCannotBeCreated) {
    FakeRequest request = FakeRequest::Get("A=1");
    // The working directory does not exist and the upload root is empty, so the parameter file
    // cannot be created and the request fails as TempOenError.
    const uint32_t status = ProcessRequest(request, PageHandler("x"), {temp_.File("missing"), ""});
    ExpectErrorPage(request, status, "TempOenError");
}

// Files may grow to 4 KiB only: writes beyond fail as on a full disk.
class SmallFileLimit : public BridgeTest {
protected:
    // The soft RLIMIT_FSIZE is lowered to 4096 bytes. SIGXFSZ is ignored first, so going past the
    // cap makes the write fail instead of ending the test process; TearDown restores both.
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

TEST_F(SmallFileLimit, ParameterFileThatCannotBeWritten) {
    // A 10000-byte value is past the 4096-byte cap, so writing out the parameters fails as
    // TempWriteError.
    FakeRequest request = FakeRequest::Get("A=" + std::string(10000, 'v'));
    ExpectErrorPage(request, Run(request, PageHandler("x")), "TempWriteError");
}

TEST_F(SmallFileLimit, OutputThatCannotBeWrittenIsAFailureNotAShortPage) {
    FakeRequest request = FakeRequest::Get("A=1");
    const std::string big(20000, 'p');
    // A 20000-byte page cannot fit in the output file under the cap, so the request must fail
    // whole instead of sending the bytes that did fit.
    ExpectErrorPage(request, Run(request, PageHandler(big)), "DllFuncError");
}

TEST_F(BridgeTest, HandlerSeesMethodCodeAndConvertedParameters) {
    struct Case {
        std::string method;
        int code;
    } cases[] = {{"POST", 1}, {"post", 1}, {"Post", 0}, {"GET", 2}, {"get", 2}, {"Get", 0}};
    for (const Case& c : cases) {
        // The body and the query carry the same pairs, so the handler sees the same values
        // whichever of the two the bridge decodes for the method.
        FakeRequest request = FakeRequest::Post("USER=taro&MEMO=%E6%97%A5%E6%9C%AC");
        request.method = c.method;
        request.query = "USER=taro&MEMO=%E6%97%A5%E6%9C%AC";
        request.remoteUser = "taro";
        int seen = -1;
        std::string memo, user, absent, remote;
        Run(request, [&](HandlerContext& r, int32_t&) {
            seen = r.MethodCode();
            memo = r.GetParam("MEMO");
            user = r.GetParam("USER");
            // Names match with case counted: "user" finds nothing and gives an empty string.
            absent = r.GetParam("user");
            remote = r.RemoteUser();
            return 0;
        });
        EXPECT_EQ(seen, c.code) << c.method;
        // The percent-decoded value reaches the handler converted, its six bytes becoming four.
        EXPECT_EQ(memo, "\x93\xFA\x96\x7B") << c.method;
        EXPECT_EQ(user, "taro");
        EXPECT_EQ(absent, "");
        EXPECT_EQ(remote, "taro");
    }
}

TEST_F(BridgeTest, WriteTextLooksForItsEndWithin64000Bytes) {
    // fits ends one byte under kMaxWriteText. tooLong has no terminator within the limit and is
    // dropped whole, as is the null pointer, while the writes around them go through.
    const std::string fits(kMaxWriteText - 1, 'a');
    std::string tooLong(kMaxWriteText + 10, 'b');
    FakeRequest request = FakeRequest::Get("A=1");
    Run(request, [&](HandlerContext& r, int32_t&) {
        r.WriteText(fits.c_str());
        r.WriteText(tooLong.c_str());
        r.WriteText(nullptr);
        r.WriteText("!");
        r.SetResult(kResultSend);
        return 1;
    });
    EXPECT_EQ(request.written, fits + "!");
}

TEST_F(BridgeTest, WriteFileToOutputReportsMissingFilesAndKeepsWhatCameBefore) {
    FakeRequest request = FakeRequest::Get("A=1");
    bool missing = true, directory = true;
    Run(request, [&](HandlerContext& r, int32_t&) {
        r.WriteText("before|");
        // A missing file and a directory both give false and add nothing, and the text around them
        // stays in order.
        missing = r.WriteFileToOutput(temp_.File("absent.htm"));
        directory = r.WriteFileToOutput(temp_.Path());
        r.WriteText("after");
        r.SetResult(kResultSend);
        return 1;
    });
    EXPECT_FALSE(missing);
    EXPECT_FALSE(directory);
    EXPECT_EQ(request.written, "before|after");
}

TEST_F(BridgeTest, UploadedFileIsWhereTheConvertedValueSays) {
    const std::string boundary = "----KovaxBoundaryQ";
    // The sender's file name is a drive-and-directory path; only its last component, converted,
    // becomes the stored name.
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"F\"; filename=\"C:\\docs\\"
                             "\xE6\x97\xA5\xE6\x9C\xAC.txt\"\r\nContent-Type: text/plain\r\n\r\n"
                             "content\r\n--" + boundary + "--\r\n";
    // Only the first 40 body bytes arrive with the request and the rest come 16 at a time, so the
    // part header and the content are split across reads.
    FakeRequest request = FakeRequest::Post(body, 40, 16);
    std::string path, content;
    Run(request, [&](HandlerContext& r, int32_t&) {
        path = r.GetParam("F");
        // The file is read inside the handler because the upload is removed once the request ends,
        // as the checks below show.
        content = ReadWholeFile(path);
        return 0;
    });
    EXPECT_EQ(std::filesystem::path(path).filename().string(), "\x93\xFA\x96\x7B.txt");
    EXPECT_EQ(content, "content");
    EXPECT_TRUE(Leftovers().empty());
    // The upload went with the request.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The request's own upload directory goes too, leaving the upload root empty.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.File("uploadtemp")));
}

// A repeated field gives all its values in order; two files of one name stay
// two files, each with its own content and the name the browser gave.
TEST_F(BridgeTest, RepeatedFieldsAndUploadsOfOneNameAreAllKept) {
    const std::string boundary = "----KovaxBoundaryR";
    std::string body;
    const auto part = [&](const std::string& disposition, const std::string& value) {
        // Each part is a boundary line, one Content-Disposition header, a blank line, then the
        // value and CR LF.
        body += "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + value + "\r\n";
    };
    part("name=\"K\"", "1");
    part("name=\"F\"; filename=\"a.txt\"", "first");
    part("name=\"K\"", "3");
    part("name=\"F\"; filename=\"a.txt\"", "second");
    // A file input left empty has an empty filename and gives no upload. Only this empty string
    // shows among F's plain values, while the three real files come only through GetUploads.
    part("name=\"F\"; filename=\"\"", "");
    part("name=\"F\"; filename=\"b.txt\"", "third");
    body += "--" + boundary + "--\r\n";
    FakeRequest request = FakeRequest::Post(body);
    std::vector<std::string> keep, names, contents, plain;
    Run(request, [&](HandlerContext& r, int32_t&) {
        keep = r.GetParams("K");
        plain = r.GetParams("F");
        for (const std::string& path : r.GetUploads("F")) {
            names.push_back(std::filesystem::path(path).filename().string());
            contents.push_back(ReadWholeFile(path));
        }
        return 0;
    });
    EXPECT_EQ(keep, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt", "b.txt"}));
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(plain, (std::vector<std::string>{""}));  // the empty file input
    EXPECT_TRUE(std::filesystem::is_empty(temp_.File("uploadtemp")));
}

// Only a file part of this request counts as an upload: a plain parameter
// naming a path, in the query or the body, never does.
TEST_F(BridgeTest, UploadsAreOnlyTheRequestsOwnFileParts) {
    const std::string boundary = "----KovaxBoundaryU";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"P\"\r\n\r\n/etc/passwd\r\n--" +
                             boundary + "\r\nContent-Disposition: form-data; name=\"F\"; filename=\"a.txt\"\r\n\r\n"
                             "content\r\n--" + boundary + "--\r\n";
    struct Case {
        FakeRequest request;
        std::string name;
        bool isUpload;
    };
    std::vector<Case> cases;
    // The first three give a path as a plain value through the query, a URL-encoded body and a
    // multipart field. Only the last names a real file part.
    cases.push_back({FakeRequest::Get("F=/etc/passwd"), "F", false});
    cases.push_back({FakeRequest::Post("F=%2Fetc%2Fpasswd"), "F", false});
    cases.push_back({FakeRequest::Post(body), "P", false});
    cases.push_back({FakeRequest::Post(body), "F", true});
    for (Case& c : cases) {
        std::string upload, param;
        Run(c.request, [&](HandlerContext& r, int32_t&) {
            upload = r.GetUpload(c.name);
            param = r.GetParam(c.name);
            return 0;
        });
        if (c.isUpload) {
            EXPECT_EQ(upload, param);
            EXPECT_EQ(std::filesystem::path(upload).filename().string(), "a.txt");
            // The stored file sits two levels under the upload root: first the request's own
            // directory, then the name a.txt.
            EXPECT_EQ(std::filesystem::path(upload).parent_path().parent_path().string(), temp_.File("uploadtemp"));
        } else {
            EXPECT_EQ(upload, "") << c.request.query << c.request.body;
            EXPECT_EQ(param, "/etc/passwd");
        }
    }
}

// Past kMaxParameters the request is refused whole with 413, the handler never
// runs and the rest of the body is never read.
TEST_F(BridgeTest, TooManyParametersAreRefusedWith413) {
    std::string body;
    // This builds 30000 empty parameters, three times kMaxParameters, in 90000 bytes read 4096 at
    // a time. Reaching the limit takes about 30000 bytes, or 8 reads, while the whole body needs
    // 22, so fewer than 20 read calls shows the decoding stopped at the limit.
    for (size_t i = 0; i < kMaxParameters * 3; ++i) body += "a=&";
    FakeRequest request = FakeRequest::Post(body, 0, 4096);
    bool called = false;
    const uint32_t status = Run(request, [&](HandlerContext&, int32_t&) {
        called = true;
        return 0;
    });
    EXPECT_EQ(status, KOVAX_STATUS_ERROR);
    EXPECT_FALSE(called);
    EXPECT_EQ(request.statusCode, 413u);
    EXPECT_EQ(request.statusText, "413 Content Too Large");
    EXPECT_NE(request.written.find("TooManyParameters"), std::string::npos);
    EXPECT_LT(request.readAsked.size(), 20u) << "the body past the limit is left unread";
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BridgeTest, PostOnlyCommandIsRefusedWith405) {
    FakeRequest request = FakeRequest::Get("TYPE=DELETE");
    const uint32_t status = Run(request, [](HandlerContext& r, int32_t&) {
        // The handler asks for kResultPostOnly on a GET, and the bridge answers 405 with an Allow:
        // POST header.
        if (r.MethodCode() != kMethodPost) r.SetResult(kResultPostOnly);
        return 0;
    });
    EXPECT_EQ(status, KOVAX_STATUS_ERROR);
    EXPECT_EQ(request.statusCode, 405u);
    EXPECT_NE(request.headers.find("Allow: POST"), std::string::npos);
    EXPECT_NE(request.written.find("PostOnly"), std::string::npos);
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(BridgeTest, UploadCutOffByTheClientLeavesNoFile) {
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"F\"; filename=\"C:\\x.bin\"\r\n\r\n" +
                             std::string(5000, 'x');
    FakeRequest request = FakeRequest::Post(body, 0, 1000);
    // Only 5000 of the declared 100000 bytes ever arrive, 1000 per read, so the file part is cut
    // off mid-content.
    request.declaredLength = 100000;  // the rest never comes
    std::string stored;
    Run(request, [&](HandlerContext& r, int32_t&) { return stored = r.GetParam("F"), 0; });
    // The handler may or may not see F, but any stored path must be gone and the upload root must
    // be empty.
    if (!stored.empty()) EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_TRUE(std::filesystem::is_empty(temp_.File("uploadtemp")));
    EXPECT_TRUE(Leftovers().empty());
}

// The handler never runs for a "USER" other than the authenticated user; the
// names compare as their directories do.
TEST_F(BridgeTest, UserParameterMustBeTheAuthenticatedUser) {
    ::setenv("KOVAX_CONFIG_DIR", temp_.Path().c_str(), 1);  // no failed.htm: the bridge's own page
    // A request with no USER runs whoever is authenticated. A request with any USER needs an
    // authenticated user whose directory name matches every USER value.
    struct Case {
        const char* query;
        const char* remoteUser;
        bool runs;
    } cases[] = {
        {"USER=taro&TYPE=X", "taro", true},
        {"USER=TARO&TYPE=X", "taro", true},       // same directory
        {"TYPE=X", "taro", true},                 // no USER at all
        {"TYPE=X", "", true},
        {"USER=jiro&TYPE=X", "taro", false},
        {"USER=&TYPE=X", "taro", false},
        {"USER=taro&TYPE=X", "", false},          // nobody authenticated
        {"USER=taro&USER=jiro", "taro", false},   // every USER counts, not just the first
        {"USER%01x=jiro&USER=taro", "taro", false},  // stored, and found, as "USER"
        {"USER=jiro%00&TYPE=X", "jiro", true},    // read up to the NUL, like the handler
    };
    for (const Case& c : cases) {
        FakeRequest request = FakeRequest::Get(c.query);
        request.remoteUser = c.remoteUser;
        bool ran = false;
        const uint32_t status = Run(request, [&](HandlerContext& r, int32_t& headerLength) {
            ran = true;
            return PageHandler("ok")(r, headerLength);
        });
        EXPECT_EQ(ran, c.runs) << c.query << " as " << c.remoteUser;
        if (!c.runs) {
            EXPECT_EQ(status, KOVAX_STATUS_ERROR) << c.query;
            EXPECT_EQ(request.statusCode, 403u) << c.query;
            EXPECT_EQ(request.written, ErrorPage("UserError")) << c.query;
        }
        EXPECT_TRUE(Leftovers().empty()) << c.query;
    }
    // With an installation, its failure page is the answer.
    temp_.Write("KOVAX.INI", "[PROGRAM]\nPATH=" + temp_.Path() + "\n");
    temp_.Write("failed.htm", "<p>failed</p>");
    FakeRequest request = FakeRequest::Get("USER=jiro");
    request.remoteUser = "taro";
    EXPECT_EQ(Run(request, PageHandler("secret")), KOVAX_STATUS_SUCCESS);
    EXPECT_EQ(request.statusText, "403 Forbidden");
    EXPECT_EQ(request.written, "<p>failed</p>");
    ::unsetenv("KOVAX_CONFIG_DIR");
}

// Requests on several threads at once each get their own parameters and output.
TEST_F(BridgeTest, ConcurrentRequestsKeepTheirOwnState) {
    constexpr int kThreads = 8;
    constexpr int kRequests = 25;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    const HandlerFunction echo = [](HandlerContext& r, int32_t& headerLength) {
        r.WriteText(kHtmlHeader);
        headerLength = sizeof kHtmlHeader - 1;
        std::this_thread::yield();
        r.WriteText(r.GetParam("ID").c_str());
        r.SetResult(kResultSend);
        return 1;
    };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                FakeRequest request = FakeRequest::Get("ID=" + id);
                // A request counts as a mismatch when it fails or its page is not its own ID,
                // which would show parameters or output shared between threads.
                if (Run(request, echo) != KOVAX_STATUS_SUCCESS || request.written != id) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    // Files from 200 requests on eight threads must all be gone once every thread has joined.
    EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace kovax::bridge
