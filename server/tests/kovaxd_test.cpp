// kovaxd over real sockets on loopback, with the bridge's test extension
// answering under every extension's name.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/user_tree.h"
#include "server/session_cookie.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::server {
namespace {

using namespace std::chrono_literals;
using ::kovax::testing::ReadWholeFile;
using testing::HttpConnection;
using testing::HttpResponse;
using testing::Kovaxd;
using testing::KovaxdOptions;
using testing::RequestText;

namespace fs = std::filesystem;

// What every request may leave behind in the server's temporary directory:
// nothing but the (empty) shared upload directory.
std::vector<std::string> TemporaryLeftovers(const Kovaxd& server) {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(server.TempDir())) {
        if (entry.path().filename() != "uploadtemp") left.push_back(entry.path().string());
    }
    return left;
}

// Files the server still holds open after their names are gone: a response
// handed over as a file that was never closed.
std::vector<std::string> OpenRemovedFiles(const Kovaxd& server) {
    std::vector<std::string> open;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.ends_with(" (deleted)")) open.push_back(target);
    }
    return open;
}

// Waits (bounded) until the temporary directory is clean; a request cut off
// by its client finishes on its own time.
std::vector<std::string> LeftoversAfterSettling(const Kovaxd& server) {
    for (int i = 0; i < 250; ++i) {
        if (TemporaryLeftovers(server).empty() && OpenRemovedFiles(server).empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> left = TemporaryLeftovers(server);
    for (std::string& file : OpenRemovedFiles(server)) left.push_back(std::move(file));
    return left;
}

class KovaxdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start(options_)) << server_.Log();
        cookie_ = server_.Login("taro", "taro-pw");
        ASSERT_FALSE(cookie_.empty()) << server_.Log();
    }
    void TearDown() override {
        EXPECT_EQ(LeftoversAfterSettling(server_), std::vector<std::string>());
        EXPECT_EQ(server_.Stop(), 0) << server_.Log();
    }

    KovaxdOptions options_;
    Kovaxd server_;
    std::string cookie_;
};

TEST_F(KovaxdTest, LoginSetsASignedCookieThatOpensTheExtensions) {
    const HttpResponse login = server_.Post("/login", "USER=taro&PASSWORD=taro-pw", "");
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.Header("location"), "/");
    const std::string setCookie = login.Header("set-cookie");
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos);  // plain HTTP here

    const HttpResponse page = server_.Get("/x/user?TYPE=PAGE&TEXT=hello", cookie_);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>hello|2|taro</p>");
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.Header("referrer-policy"), "same-origin");
    EXPECT_NE(page.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
    // The folder page's panes are frames of this host.
    EXPECT_NE(page.Header("content-security-policy").find("frame-src 'self'"), std::string::npos);

    // A POST from the host's own page reaches the extension with its body.
    const HttpResponse post = server_.Post("/x/book", "TYPE=PAGE&TEXT=posted", cookie_);
    EXPECT_EQ(post.body, "<p>posted|1|taro</p>");
}

TEST_F(KovaxdTest, WithoutAValidSessionPagesGoToTheLoginAndOtherRequestsAreRefused) {
    std::string key;
    ReadWholeFile(server_.ConfigDir() + "/session.key").swap(key);
    const std::string hash = [&] {
        const std::string passwd = ReadWholeFile(server_.ConfigDir() + "/passwd");
        const size_t at = passwd.find("taro:") + 5;
        return passwd.substr(at, passwd.find('\n', at) - at);
    }();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string tampered = cookie_;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    const std::string name = std::string(kSessionCookieName) + "=";
    struct Case {
        const char* why;
        std::string cookie;
    } cases[] = {
        {"no cookie", ""},
        {"tampered", tampered},
        {"expired", name + MakeSessionValue("taro", now - 1, hash, key)},
        {"signed with another key", name + MakeSessionValue("taro", now + 600, hash, std::string(32, 'x'))},
        {"unknown user", name + MakeSessionValue("nobody", now + 600, hash, key)},
        {"garbage", name + "x.y.z"},
    };
    for (const Case& c : cases) {
        for (const char* target : {"/x/user?TYPE=PAGE", "/home/page.htm"}) {
            const HttpResponse get = server_.Get(target, c.cookie);
            EXPECT_EQ(get.status, 302) << c.why << " " << target;
            EXPECT_EQ(get.Header("location"), "/login") << c.why;
        }
        const HttpResponse post = server_.Post("/x/user", "TYPE=PAGE", c.cookie);
        EXPECT_EQ(post.status, 401) << c.why;
    }
    // The good one still works, and the same value made with the real key too.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", name + MakeSessionValue("taro", now + 600, hash, key)).status, 200);
}

TEST_F(KovaxdTest, WrongPasswordsAreRefusedAndThenRateLimited) {
    for (int i = 0; i < 5; ++i) {
        const HttpResponse r = server_.Post("/login", "USER=taro&PASSWORD=wrong", "");
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.Header("location"), "/login?failed");
        EXPECT_EQ(r.Header("set-cookie"), "");
    }
    EXPECT_EQ(server_.Post("/login", "USER=taro&PASSWORD=taro-pw", "").status, 429);
    EXPECT_EQ(server_.Post("/login", "USER=nobody&PASSWORD=x", "").status, 429);  // same address
    // The sessions given before stay good.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", cookie_).status, 200);
}

TEST_F(KovaxdTest, PostsFromOtherOriginsAreRefused) {
    struct Case {
        const char* headers;
        int status;
    } cases[] = {
        {"Origin: http://127.0.0.1\r\n", 200},
        {"Referer: http://127.0.0.1/home/folders.htm\r\n", 200},
        {"Origin: http://evil.example\r\n", 403},
        {"Origin: null\r\n", 403},
        {"Referer: http://evil.example/127.0.0.1\r\n", 403},
        {"", 403},
    };
    for (const Case& c : cases) {
        const HttpResponse r = server_.Send(RequestText(
            "POST", "/x/user", testing::Kovaxd::CookieLine(cookie_) + c.headers, "TYPE=PAGE"));
        EXPECT_EQ(r.status, c.status) << c.headers;
    }
    EXPECT_EQ(server_.Send(RequestText("POST", "/login", "Origin: http://evil.example\r\n",
                                       "USER=taro&PASSWORD=taro-pw")).status,
              403);
}

TEST_F(KovaxdTest, AnotherUsersDataIsNeitherReadNorChanged) {
    server_.AddUser("hanako", "hanako-pw");
    std::ofstream(server_.UserDataDir("hanako") + "/secret.txt") << "hanako's secret";
    std::ofstream(server_.UserDataDir("taro") + "/secret.txt") << "taro's own";
    const std::vector<std::string> asked = {"USER=hanako", "USER=HANAKO", "USER=taro&USER=hanako"};
    for (const std::string& user : asked) {
        const HttpResponse read = server_.Get("/x/user?TYPE=READ&NAME=secret.txt&" + user, cookie_);
        EXPECT_EQ(read.status, 403) << user;
        EXPECT_EQ(read.body.find("secret"), std::string::npos) << user;
        server_.Post("/x/book", "TYPE=WRITE&NAME=planted.txt&TEXT=x&" + user, cookie_);
        EXPECT_FALSE(fs::exists(server_.UserDataDir("hanako") + "/planted.txt")) << user;
    }
    EXPECT_EQ(server_.Get("/x/user?TYPE=READ&NAME=secret.txt&USER=Taro", cookie_).body, "taro's own");
}

// Files a request must never reach, each holding the word "secret".
class TraversalTest : public KovaxdTest {
protected:
    void SetUp() override {
        KovaxdTest::SetUp();
        server_.AddUser("hanako", "hanako-pw");
        std::ofstream(server_.HtmlDir() + "/static/page.htm") << "shared page";
        std::ofstream(server_.HtmlDir() + "/index.htm") << "index page";
        std::ofstream(server_.UserHtmlDir("taro") + "/page.htm") << "taro page";
        std::ofstream(server_.UserHtmlDir("hanako") + "/page.htm") << "hanako secret";
        std::ofstream(server_.Path("outside.txt")) << "outside secret";
        std::ofstream(server_.HtmlDir() + "/static/.hidden") << "hidden secret";
        fs::create_symlink(server_.Path("outside.txt"), server_.HtmlDir() + "/static/link-out");
        fs::create_symlink("../" + HexName("hanako") + "/page.htm", server_.UserHtmlDir("taro") + "/link-hanako");
        fs::create_directories(server_.HtmlDir() + "/static/dir");
    }
};

TEST_F(TraversalTest, NoPathLeavesItsRoot) {
    const std::string hanako = HexName("hanako");
    const std::vector<std::string> refused = {
        "/static/../outside.txt",
        "/static/../index.htm",
        "/static/%2e%2e/%2e%2e/outside.txt",
        "/static/%2E%2E%2F%2E%2E%2Foutside.txt",
        "/static/..%5c..%5coutside.txt",
        "/static/link-out",
        "/static/page.htm%00.txt",
        "/static/.hidden",
        "/static/%2ehidden",
        "/static/../USER/" + hanako + "/page.htm",
        "/static/%2e%2e/USER/" + hanako + "/page.htm",
        "/static/dir",
        "/static//etc/passwd",
        "/home/../" + hanako + "/page.htm",
        "/home/%2e%2e/" + hanako + "/page.htm",
        "/home/..%2f" + hanako + "%2fpage.htm",
        "/home/link-hanako",
        "/home/%2e%2e%2f%2e%2e%2f%2e%2e%2foutside.txt",
        "/../outside.txt",
        "/x/../outside.txt",
        "/x/user/../../outside.txt",
        "http://127.0.0.1/static/page.htm",
    };
    for (const std::string& target : refused) {
        const HttpResponse r = server_.Get(target, cookie_);
        EXPECT_GE(r.status, 400) << target;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
    }
    EXPECT_EQ(server_.Get("/static/page.htm").body, "shared page");
    EXPECT_EQ(server_.Get("/").body, "index page");
    EXPECT_EQ(server_.Get("/home/page.htm", cookie_).body, "taro page");
    EXPECT_EQ(server_.Get("/static/page.htm").Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(server_.Get("/home/page.htm", cookie_).Header("cache-control"), "no-store");
}

TEST_F(TraversalTest, KeepAliveHeadRangeAndNotModified) {
    std::ofstream(server_.HtmlDir() + "/static/digits.txt") << "0123456789";
    HttpConnection c(server_.Port());
    auto ask = [&](const std::string& method, const std::string& headers) {
        c.Send(RequestText(method, "/static/digits.txt", headers, {}, true));
        return c.Read(method == "HEAD");
    };
    const HttpResponse whole = ask("GET", "");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    EXPECT_EQ(whole.Header("content-type"), "text/plain");
    const std::string etag = whole.Header("etag");
    const std::string modified = whole.Header("last-modified");
    ASSERT_FALSE(etag.empty());

    const HttpResponse head = ask("HEAD", "");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "10");
    EXPECT_EQ(head.body, "");

    const HttpResponse range = ask("GET", "Range: bytes=2-5\r\n");
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "2345");
    EXPECT_EQ(range.Header("content-range"), "bytes 2-5/10");
    EXPECT_EQ(ask("GET", "Range: bytes=-3\r\n").body, "789");
    EXPECT_EQ(ask("GET", "Range: bytes=20-\r\n").status, 416);
    EXPECT_EQ(ask("GET", "Range: bytes=2-5\r\nIf-Range: \"old\"\r\n").status, 200);

    EXPECT_EQ(ask("GET", "If-None-Match: " + etag + "\r\n").status, 304);
    EXPECT_EQ(ask("GET", "If-None-Match: \"other\"\r\n").status, 200);
    EXPECT_EQ(ask("GET", "If-Modified-Since: " + modified + "\r\n").status, 304);
    EXPECT_EQ(ask("GET", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n").status, 200);
    // All of it on one connection.
    EXPECT_FALSE(c.ClosedByPeer(100ms));
}

// The length is promised before the bytes go out: a file that shrinks
// meanwhile ends the connection short, never with other bytes or a hang.
TEST_F(TraversalTest, AFileThatShrinksWhileSentEndsTheConnection) {
    const std::string path = server_.HtmlDir() + "/static/big.bin";
    std::ofstream(path) << std::string(64u << 20, 'z');
    HttpConnection c(server_.Port());
    c.Send(RequestText("GET", "/static/big.bin", ""));
    std::this_thread::sleep_for(300ms);  // the socket buffers fill, then the server waits
    fs::resize_file(path, 1u << 20);
    EXPECT_TRUE(c.ClosedByPeer(20s));
    EXPECT_EQ(c.Read().status, 0);  // no complete response
    EXPECT_EQ(server_.Get("/static/page.htm").body, "shared page");
}

TEST_F(TraversalTest, SendUrlServesAFileOrAnotherExtensionInPlace) {
    const HttpResponse file = server_.Get("/x/user?TYPE=REDIRECT&URL=/static/page.htm", cookie_);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "shared page");
    EXPECT_EQ(file.Header("cache-control"), "no-store");
    EXPECT_EQ(server_.Get("/x/user?TYPE=REDIRECT&URL=/home/page.htm", cookie_).body, "taro page");
    const HttpResponse inner = server_.Get("/x/user?TYPE=REDIRECT&URL=/x/book%3FTYPE%3DPAGE%26TEXT%3Dinner", cookie_);
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body, "<p>inner|2|taro</p>");
    // A local URL cannot reach out of its root either.
    const HttpResponse out = server_.Get("/x/user?TYPE=REDIRECT&URL=/static/../outside.txt", cookie_);
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body.find("secret"), std::string::npos);
}

TEST_F(KovaxdTest, RedirectsGoOutButNeverCarryInjectedHeaders) {
    const HttpResponse away = server_.Get("/x/user?TYPE=REDIRECT&URL=http://example.org/a", cookie_);
    EXPECT_EQ(away.status, 302);
    EXPECT_EQ(away.Header("location"), "http://example.org/a");
    for (const char* injected : {"http://x/%0D%0ASet-Cookie:%20evil=1", "http://x/%0ASet-Cookie:%20evil=1",
                                 "http://x/%0DSet-Cookie:%20evil=1"}) {
        const HttpResponse r = server_.Get(std::string("/x/user?TYPE=REDIRECT&URL=") + injected, cookie_);
        EXPECT_NE(r.status, 302) << injected;
        EXPECT_EQ(r.Header("set-cookie"), "") << injected;
        EXPECT_EQ(r.Header("location"), "") << injected;
    }
}

TEST_F(KovaxdTest, EightClientsAtOnceEachGetTheirOwnAnswers) {
    constexpr int kClients = 8;
    constexpr int kRequests = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            HttpConnection c(server_.Port());
            for (int n = 0; n < kRequests; ++n) {
                const std::string text = std::to_string(i) + "-" + std::to_string(n);
                c.Send(RequestText("GET", "/x/user?TYPE=PAGE&TEXT=" + text, Kovaxd::CookieLine(cookie_), {}, true));
                if (c.Read().body != "<p>" + text + "|2|taro</p>") ++wrong;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(TraversalTest, StaticPagesAnswerWhileALongExtensionCallRuns) {
    std::thread slow([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(server_.Get("/x/receive?TYPE=SLOW&MS=3000", cookie_).body, "<p>slow</p>");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    });
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(server_.Get("/static/page.htm").body, "shared page");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << i;
    }
    slow.join();
}

class LimitsTest : public KovaxdTest {
protected:
    LimitsTest() { options_.serverLines = "BODY_LIMIT=1K\nHEADER_TIMEOUT=2\nIDLE_TIMEOUT=3\nHEADER_LIMIT=4K\n"; }
};

TEST_F(LimitsTest, BodyOverTheLimitIsRefusedBeforeTheExtensionRuns) {
    const std::string body = "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=" + std::string(2000, 'x');
    const HttpResponse r = server_.Post("/x/book", body, cookie_);
    EXPECT_EQ(r.status, 413);
    EXPECT_FALSE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
    // Within the limit it runs.
    EXPECT_EQ(server_.Post("/x/book", "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=x", cookie_).status, 200);
    EXPECT_TRUE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
}

TEST_F(LimitsTest, HeaderOverTheLimitIsRefused) {
    const HttpResponse r = server_.Get("/static/page.htm", {}, "X-Big: " + std::string(8000, 'b') + "\r\n");
    EXPECT_EQ(r.status, 431);
}

TEST_F(LimitsTest, ASlowClientIsCutOff) {
    HttpConnection c(server_.Port());
    const std::string request = "GET /static/page.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 's');
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // One byte every 250 ms: the header would take 20 s; the limit is 2 s.
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        if (!c.Send(request.substr(i, 1))) break;
        closed = c.ClosedByPeer(250ms);
    }
    closed = closed || c.ClosedByPeer(2s);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(LimitsTest, AnIdleConnectionIsClosed) {
    HttpConnection c(server_.Port());
    EXPECT_FALSE(c.ClosedByPeer(1500ms));
    EXPECT_TRUE(c.ClosedByPeer(4s));
}

TEST_F(KovaxdTest, MissingExtensionAnswers404AndIsLogged) {
    Kovaxd partial;
    KovaxdOptions options;
    options.extensionDirectory = server_.Path("only-user");
    fs::create_directories(options.extensionDirectory);
    fs::create_symlink(KOVAX_TEST_EXTENSION, options.extensionDirectory + "/quillet.so");
    ASSERT_TRUE(partial.Start(options)) << partial.Log();
    const std::string cookie = partial.Login("taro", "taro-pw");
    EXPECT_EQ(partial.Get("/x/user?TYPE=PAGE", cookie).status, 200);
    EXPECT_EQ(partial.Get("/x/book?TYPE=PAGE", cookie).status, 404);
    EXPECT_NE(partial.Log().find("extension /x/book not loaded"), std::string::npos) << partial.Log();
    EXPECT_EQ(partial.Stop(), 0);
}

TEST_F(KovaxdTest, TwoProcessesOnOneInstallationAcceptOneSession) {
    Kovaxd second;
    KovaxdOptions options;
    options.shareWith = &server_;
    ASSERT_TRUE(second.Start(options)) << second.Log();
    EXPECT_NE(second.Port(), server_.Port());
    EXPECT_EQ(second.Get("/x/user?TYPE=PAGE&TEXT=two", cookie_).body, "<p>two|2|taro</p>");
    EXPECT_EQ(second.Stop(), 0);
}

// Lines are gathered for a moment before they are written.
std::string LogWhenItHas(const Kovaxd& server, const std::string& text) {
    for (int i = 0; i < 100 && server.Log().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    return server.Log();
}

TEST_F(KovaxdTest, AccessLogHoldsNoQueryStringBodyOrCookie) {
    server_.Get("/x/user?TYPE=PAGE&TEXT=query-secret", cookie_);
    server_.Post("/login", "USER=taro&PASSWORD=body-secret", "");
    const std::string log = LogWhenItHas(server_, " POST /login 303 ");
    EXPECT_NE(log.find(" taro GET /x/user 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" POST /login 303 "), std::string::npos) << log;
    EXPECT_EQ(log.find("query-secret"), std::string::npos);
    EXPECT_EQ(log.find("body-secret"), std::string::npos);
    EXPECT_EQ(log.find(cookie_.substr(cookie_.find('=') + 1)), std::string::npos);
}

// A multipart upload of `size` bytes of FILE, sent in 1 MB pieces.
HttpResponse Upload(const Kovaxd& server, const std::string& cookie, size_t size, size_t stopAfter = SIZE_MAX) {
    const std::string boundary = "----KovaxUpload";
    const std::string start = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\nUPLOAD\r\n--" +
                              boundary +
                              "\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"C:\\big.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";
    const std::string end = "\r\n--" + boundary + "--\r\n";
    HttpConnection c(server.Port(), 120s);
    c.Send("POST /x/user HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n" + Kovaxd::CookieLine(cookie) +
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
           std::to_string(start.size() + size + end.size()) + "\r\nConnection: close\r\n\r\n" + start);
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + i % 26);
    for (size_t sent = 0; sent < size;) {
        const size_t n = std::min(piece.size(), size - sent);
        if (sent >= stopAfter || !c.Send(std::string_view(piece).substr(0, n))) return {};
        sent += n;
    }
    c.Send(end);
    return c.Read();
}

class BigTest : public KovaxdTest {
protected:
    BigTest() { options_.serverLines = "BODY_LIMIT=200M\n"; }
};

TEST(KovaxdLog, EveryLineIsWrittenBeforeTheServerStops) {
    Kovaxd server;
    ASSERT_TRUE(server.Start()) << server.Log();
    constexpr int kRequests = 40;
    HttpConnection c(server.Port());
    for (int i = 0; i < kRequests; ++i) {
        c.Send(RequestText("GET", "/static/n" + std::to_string(i), "", {}, true));
        EXPECT_EQ(c.Read().status, 404);
    }
    c.Close();
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_NE(log.find(" GET /static/n" + std::to_string(i) + " 404 "), std::string::npos) << i;
    }
}

TEST_F(BigTest, A100MegabyteUploadKeepsMemoryFlat) {
    Upload(server_, cookie_, 1 << 20);  // the paths warmed up
    const long before = server_.PeakRssKb();
    const HttpResponse r = Upload(server_, cookie_, 100u << 20);
    EXPECT_EQ(r.body, "<p>" + std::to_string(100u << 20) + "</p>");
    const long growth = server_.PeakRssKb() - before;
    EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " kB";
}

TEST_F(BigTest, ALargeResponseKeepsMemoryFlat) {
    server_.Get("/x/user?TYPE=BIG&KB=1024", cookie_);
    const long before = server_.PeakRssKb();
    const HttpResponse r = server_.Get("/x/user?TYPE=BIG&KB=102400", cookie_);
    EXPECT_EQ(r.body.size(), 100u << 20);
    // Sent from the extension's output file, whose length is known.
    EXPECT_EQ(r.Header("content-length"), std::to_string(100u << 20));
    const long growth = server_.PeakRssKb() - before;
    EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " kB";
}

TEST_F(BigTest, ClientsGoneMidUploadOrMidResponseLeaveNoTemporaryFile) {
    Upload(server_, cookie_, 20u << 20, 5u << 20);
    {
        HttpConnection c(server_.Port());
        c.Send(RequestText("GET", "/x/user?TYPE=BIG&KB=200000", Kovaxd::CookieLine(cookie_)));
        c.ClosedByPeer(200ms);  // reads a little, then goes
    }
    EXPECT_EQ(LeftoversAfterSettling(server_), std::vector<std::string>());
    // The server goes on serving.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE&TEXT=after", cookie_).body, "<p>after|2|taro</p>");
}

TEST_F(KovaxdTest, SigtermLetsARunningRequestFinishThenExitsZero) {
    HttpResponse slow;
    std::thread client([&] { slow = server_.Get("/x/user?TYPE=SLOW&MS=1500", cookie_); });
    std::this_thread::sleep_for(300ms);
    const int status = server_.Stop();
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slow.body, "<p>slow</p>");
    EXPECT_EQ(HttpConnection(server_.Port()).Connected(), false);
    ASSERT_TRUE(server_.Start(options_));  // for TearDown
}

// Behind a trusted proxy the failed logins count per forwarded client, and
// the log names it; from anywhere else the header is ignored.
TEST(KovaxdProxy, ForwardedClientCountsOnlyFromATrustedProxy) {
    for (const bool trusted : {true, false}) {
        Kovaxd server;
        KovaxdOptions options;
        options.serverLines = trusted ? "TRUSTED_PROXIES=127.0.0.1\n" : "TRUSTED_PROXIES=10.9.9.9\n";
        ASSERT_TRUE(server.Start(options)) << server.Log();
        auto login = [&](const std::string& user, const std::string& from) {
            return server.Send(RequestText("POST", "/login",
                                           "Origin: http://127.0.0.1\r\nX-Forwarded-For: 192.0.2.1, " + from + "\r\n",
                                           "USER=" + user + "&PASSWORD=wrong"));
        };
        for (int i = 0; i < 5; ++i) login("user" + std::to_string(i), "198.51.100.7");
        EXPECT_EQ(login("other", "198.51.100.7").status, 429) << trusted;
        EXPECT_EQ(login("other", "198.51.100.8").status, trusted ? 303 : 429) << trusted;
        EXPECT_EQ(server.Log().find(" 198.51.100.7 - POST /login ") != std::string::npos, trusted) << server.Log();
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST(KovaxdConfig, ABadSettingStopsTheStartNamingTheKey) {
    Kovaxd server;
    KovaxdOptions options;
    options.serverLines = "WORKER_THREADS=many\n";
    EXPECT_FALSE(server.Start(options));
    EXPECT_NE(server.Log().find("WORKER_THREADS"), std::string::npos) << server.Log();
}

TEST(KovaxdTls, ServesHttpsWithSecureCookies) {
    Kovaxd server;
    const std::string cert = server.Path("cert.pem");
    const std::string key = server.Path("key.pem");
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                             " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    KovaxdOptions options;
    options.serverLines = "TLS_CERTIFICATE=" + cert + "\nTLS_KEY=" + key + "\n";
    ASSERT_TRUE(server.Start(options)) << server.Log();
    EXPECT_NE(server.Log().find("listening on https://"), std::string::npos);
    const std::string command = "curl -sk -o /dev/null -D - --max-time 20 -H 'Origin: https://127.0.0.1:" +
                                std::to_string(server.Port()) + "' --data 'USER=taro&PASSWORD=taro-pw' https://127.0.0.1:" +
                                std::to_string(server.Port()) + "/login";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_NE(output.find("HTTP/1.1 303"), std::string::npos) << output;
    EXPECT_NE(output.find("; Secure"), std::string::npos) << output;
    // Files pass through the process under TLS: a static page and a page of
    // an extension, each larger than one piece.
    const std::string cookie = output.substr(output.find("kovax_session="));
    const std::string big(100000, 'p');
    std::ofstream(server.HtmlDir() + "/static/big.htm") << big;
    for (const std::string& target : {std::string("/static/big.htm"), std::string("/x/user?TYPE=BIG&KB=100")}) {
        const std::string fetch = "curl -sk --max-time 20 -H 'Cookie: " + cookie.substr(0, cookie.find(';')) +
                                  "' 'https://127.0.0.1:" + std::to_string(server.Port()) + target + "'";
        std::string body;
        if (FILE* pipe = ::popen(fetch.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) body.append(buffer, n);
            ::pclose(pipe);
        }
        EXPECT_EQ(body, target.starts_with("/static") ? big : std::string(100 * 1024, 'k')) << target;
    }
    // Plain HTTP on the TLS port gets nothing served.
    EXPECT_EQ(server.Get("/static/page.htm").status, 0);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kovax::server
