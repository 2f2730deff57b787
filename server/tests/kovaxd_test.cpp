// kovaxd over real sockets on loopback, with the bridge's test extension
// answering under every extension's name.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/user_tree.h"
#include "bridge/request_decoder.h"
#include "server/login_limiter.h"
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

// kovaxd looks at passwd again at most this often.
constexpr auto kPasswdRecheck = 1100ms;

// What every request may leave behind in the server's temporary directory:
// nothing but the (empty) shared upload directory.
std::vector<std::string> TemporaryLeftovers(const Kovaxd& server) {
    // Walks the whole temporary tree, where only entries named uploadtemp are exempt, so any file
    // left inside the upload directory still counts.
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
    // Reads the server's open descriptors from Linux /proc, where the link of an unlinked file
    // ends in " (deleted)". The error codes make a missing directory or link yield nothing instead
    // of throwing.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd", ec)) {
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (target.ends_with(" (deleted)")) open.push_back(target);
    }
    return open;
}

// Waits (bounded) until the temporary directory is clean; a request cut off
// by its client finishes on its own time.
std::vector<std::string> LeftoversAfterSettling(const Kovaxd& server) {
    // Polls up to 250 times at 20 ms, about 5 s. Both lists are taken again after the loop, so a
    // timeout reports whatever is still there.
    for (int i = 0; i < 250; ++i) {
        if (TemporaryLeftovers(server).empty() && OpenRemovedFiles(server).empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> left = TemporaryLeftovers(server);
    for (std::string& file : OpenRemovedFiles(server)) left.push_back(std::move(file));
    return left;
}

// Each test gets a fresh server started with options_ and a session cookie for taro. Derived
// fixtures set options_ in their constructors, which run before SetUp reads it. TearDown fails the
// test if the request left temporary or unlinked-but-open files, and it expects the process to
// exit with status 0.
class KovaxdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp keeps the test body from running against a server that did not start.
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
    // Posts the login by hand instead of through Login, so the raw 303 and its Set-Cookie can be
    // checked.
    const HttpResponse login = server_.Post("/login", "USER=taro&PASSWORD=taro-pw", "");
    EXPECT_EQ(login.status, 303);
    EXPECT_EQ(login.Header("location"), "/");
    const std::string setCookie = login.Header("set-cookie");
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos);  // plain HTTP here

    const HttpResponse page = server_.Get("/x/user?TYPE=PAGE&TEXT=hello", cookie_);
    EXPECT_EQ(page.status, 200);
    // The extension's page shows TEXT, then a number that is 2 for these GETs and 1 for the POST
    // below, then the session's user.
    EXPECT_EQ(page.body, "<p>hello|2|taro</p>");
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=Shift_JIS");
    EXPECT_EQ(page.Header("cache-control"), "no-store");
    EXPECT_EQ(page.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.Header("referrer-policy"), "same-origin");
    // The security headers are added to every extension page, with the policy starting from
    // default-src 'none'.
    EXPECT_NE(page.Header("content-security-policy").find("default-src 'none'"), std::string::npos);
    // The folder page's panes are frames of this host.
    EXPECT_NE(page.Header("content-security-policy").find("frame-src 'self'"), std::string::npos);

    // A POST from the host's own page reaches the extension with its body.
    const HttpResponse post = server_.Post("/x/book", "TYPE=PAGE&TEXT=posted", cookie_);
    EXPECT_EQ(post.body, "<p>posted|1|taro</p>");
}

TEST_F(KovaxdTest, WithoutAValidSessionPagesGoToTheLoginAndOtherRequestsAreRefused) {
    std::string key;
    // The signing key and taro's password hash are read from the installation, so the cases below
    // can mint session values with MakeSessionValue.
    ReadWholeFile(server_.ConfigDir() + "/session.key").swap(key);
    const std::string hash = [&] {
        const std::string passwd = ReadWholeFile(server_.ConfigDir() + "/passwd");
        // The offset 5 skips "taro:", and the hash runs to the end of that passwd line.
        const size_t at = passwd.find("taro:") + 5;
        return passwd.substr(at, passwd.find('\n', at) - at);
    }();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The issue time is given as now in milliseconds, and each expiry below is given in seconds
    // relative to now.
    const int64_t issued = now * 1000;
    std::string tampered = cookie_;
    // Changes one character near the end of the cookie, and the ternary makes sure the character
    // really differs from the old one.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
    const std::string name = std::string(kSessionCookieName) + "=";
    struct Case {
        const char* why;
        std::string cookie;
    } cases[] = {
        {"no cookie", ""},
        {"tampered", tampered},
        {"expired", name + MakeSessionValue("taro", issued, now - 1, hash, key)},
        {"signed with another key", name + MakeSessionValue("taro", issued, now + 600, hash, std::string(32, 'x'))},
        {"unknown user", name + MakeSessionValue("nobody", issued, now + 600, hash, key)},
        {"garbage", name + "x.y.z"},
    };
    for (const Case& c : cases) {
        // Both an extension page and a user page redirect to /login, while the POST below is
        // refused with 401 instead of being redirected.
        for (const char* target : {"/x/user?TYPE=PAGE", "/home/page.htm"}) {
            const HttpResponse get = server_.Get(target, c.cookie);
            EXPECT_EQ(get.status, 302) << c.why << " " << target;
            EXPECT_EQ(get.Header("location"), "/login") << c.why;
        }
        const HttpResponse post = server_.Post("/x/user", "TYPE=PAGE", c.cookie);
        EXPECT_EQ(post.status, 401) << c.why;
    }
    // The good one still works, and the same value made with the real key too.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", name + MakeSessionValue("taro", issued, now + 600, hash, key)).status,
              200);
}

TEST_F(KovaxdTest, WrongPasswordsAreRefusedAndThenSlowedForThatUserAndAddress) {
    // AddUser rewrites passwd, and the sleep lets the server's periodic recheck pick up hanako
    // before her login below.
    server_.AddUser("hanako", "hanako-pw");
    std::this_thread::sleep_for(kPasswdRecheck);
    // Each failure in the free allowance still gets the normal 303 to /login?failed, with no
    // cookie.
    for (int i = 0; i < LoginLimiter::kFreeFailures; ++i) {
        const HttpResponse r = server_.Post("/login", "USER=taro&PASSWORD=wrong", "");
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.Header("location"), "/login?failed");
        EXPECT_EQ(r.Header("set-cookie"), "");
    }
    // That pair waits now, even with the right password ...
    const HttpResponse waiting = server_.Post("/login", "USER=taro&PASSWORD=taro-pw", "");
    EXPECT_EQ(waiting.status, 429);
    // Retry-After carries the count of the limiter's first delay.
    EXPECT_EQ(waiting.Header("retry-after"), std::to_string(LoginLimiter::kFirstDelay.count()));
    // ... but not another user at the same address.
    EXPECT_NE(server_.Login("hanako", "hanako-pw"), "");
    // The sessions given before stay good, and after the delay the right password works.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", cookie_).status, 200);
    // Waits out the first delay with a 200 ms margin, after which the same pair may log in again.
    std::this_thread::sleep_for(LoginLimiter::kFirstDelay + 200ms);
    EXPECT_NE(server_.Login("taro", "taro-pw"), "");
}

// Every POST, to each extension, the login and the logout, must come from a
// page of this host: scheme, host and port alike.
TEST_F(KovaxdTest, PostsFromOtherOriginsAreRefused) {
    const std::string port = std::to_string(server_.Port());
    // Picks a port that is not the server's: the next one, or 1 when the server is on 65535, so
    // the number stays a valid port.
    const std::string otherPort = std::to_string(server_.Port() == 65535 ? 1 : server_.Port() + 1);
    struct Case {
        std::string why;
        std::string headers;
        bool allowed;
    } cases[] = {
        {"own origin", "Origin: http://127.0.0.1:" + port + "\r\n", true},
        {"own origin, upper case", "Origin: HTTP://127.0.0.1:" + port + "\r\n", true},
        {"own page as Referer", "Referer: http://127.0.0.1:" + port + "/home/folders.htm\r\n", true},
        {"other scheme", "Origin: https://127.0.0.1:" + port + "\r\n", false},
        {"other host", "Origin: http://evil.example:" + port + "\r\n", false},
        {"loopback by name", "Origin: http://localhost:" + port + "\r\n", true},
        {"other name for the host", "Origin: http://kovax.test:" + port + "\r\n", false},
        {"other port", "Origin: http://127.0.0.1:" + otherPort + "\r\n", false},
        {"default port", "Origin: http://127.0.0.1\r\n", false},
        {"null", "Origin: null\r\n", false},
        {"user information", "Origin: http://127.0.0.1:" + port + "@evil.example\r\n", false},
        {"Referer of another host", "Referer: http://evil.example/127.0.0.1:" + port + "\r\n", false},
        {"Origin wins over Referer", "Origin: http://evil.example\r\nReferer: http://127.0.0.1:" + port + "/\r\n",
         false},
        {"neither", "", false},
    };
    // Per the table, localhost counts as the loopback host but another name does not. An Origin
    // without a port means port 80 and so differs. When an Origin header is present it decides
    // even if the Referer matches, and a request with neither is refused.
    for (const Case& c : cases) {
        for (const char* target : {"/x/receive", "/x/user", "/x/book", "/x/send"}) {
            const HttpResponse r = server_.Send(
                RequestText("POST", target, Kovaxd::CookieLine(cookie_) + c.headers, "TYPE=POSTONLY"));
            // An allowed POST reaches the extension, whose POSTONLY command answers 200 with
            // "changed". A refused one gets 403, and the body shows that the extension never ran.
            EXPECT_EQ(r.status, c.allowed ? 200 : 403) << c.why << " " << target;
            EXPECT_EQ(r.body.find("changed") != std::string::npos, c.allowed) << c.why << " " << target;
        }
        const HttpResponse login = server_.Send(RequestText("POST", "/login", c.headers, "USER=taro&PASSWORD=taro-pw"));
        EXPECT_EQ(login.status, c.allowed ? 303 : 403) << c.why;
        // A refused login must set no cookie even with the right password.
        EXPECT_EQ(login.Header("set-cookie").empty(), !c.allowed) << c.why;
        if (c.allowed) continue;  // a logout from the own origin is tested on its own
        const HttpResponse logout = server_.Send(RequestText("POST", "/logout", Kovaxd::CookieLine(cookie_) + c.headers));
        EXPECT_EQ(logout.status, 403) << c.why;
        // A refused logout must leave the session working.
        EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", cookie_).status, 200) << c.why << ": the session goes on";
    }
    // A method that is not exactly POST never reaches an extension.
    for (const char* method : {"Post", "PUT", "DELETE"}) {
        const HttpResponse r = server_.Send(RequestText(method, "/x/book", Kovaxd::CookieLine(cookie_), "TYPE=POSTONLY"));
        // Method names are compared with case, so "Post" is not POST, and each of these gets 405
        // without the extension running.
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body.find("changed"), std::string::npos) << method;
    }
}

// [SERVER] ORIGIN replaces the listening address; a wildcard address takes
// the Host header's host, with its own scheme and port.
TEST(KovaxdOrigin, ConfiguredOriginsAndAWildcardAddress) {
    // The Host and Origin texts are functions of the port, because the port the server got is
    // known only after Start.
    struct Case {
        std::string why;
        std::string lines;
        std::function<std::string(uint16_t)> host;
        std::function<std::string(uint16_t)> origin;
        bool allowed;
    };
    const auto port = [](uint16_t p) { return std::to_string(p); };
    const std::vector<Case> cases = {
        {"configured", "ORIGIN=https://mail.example.jp, http://other.example:8443\n",
         [](uint16_t) { return "mail.example.jp"; }, [](uint16_t) { return "https://mail.example.jp"; }, true},
        {"configured, second", "ORIGIN=https://mail.example.jp, http://other.example:8443\n",
         [](uint16_t) { return "x"; }, [](uint16_t) { return "http://other.example:8443"; }, true},
        {"configured replaces the address", "ORIGIN=https://mail.example.jp/\n",
         [&](uint16_t p) { return "127.0.0.1:" + port(p); }, [&](uint16_t p) { return "http://127.0.0.1:" + port(p); },
         false},
        {"wildcard, as Host says", "LISTEN=0.0.0.0:0\n", [&](uint16_t p) { return "127.0.0.1:" + port(p); },
         [&](uint16_t p) { return "http://127.0.0.1:" + port(p); }, true},
        {"wildcard, other host than Host", "LISTEN=0.0.0.0:0\n", [&](uint16_t p) { return "127.0.0.1:" + port(p); },
         [&](uint16_t p) { return "http://evil.example:" + port(p); }, false},
        {"wildcard, Host of another port", "LISTEN=0.0.0.0:0\n", [&](uint16_t) { return "evil.example"; },
         [&](uint16_t) { return "http://evil.example"; }, false},
        {"wildcard, other scheme", "LISTEN=0.0.0.0:0\n", [&](uint16_t p) { return "127.0.0.1:" + port(p); },
         [&](uint16_t p) { return "https://127.0.0.1:" + port(p); }, false},
    };
    for (const Case& c : cases) {
        Kovaxd server;
        KovaxdOptions options;
        options.serverLines = c.lines;
        ASSERT_TRUE(server.Start(options)) << server.Log();
        const std::string body = "USER=taro&PASSWORD=taro-pw";
        // The request is written out whole, so Host and Origin reach the server exactly as each
        // case gives them.
        const std::string request = "POST /login HTTP/1.1\r\nHost: " + c.host(server.Port()) +
                                    "\r\nOrigin: " + c.origin(server.Port()) + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // An allowed login answers 303, and a refused one answers 403.
        EXPECT_EQ(server.Send(request).status, c.allowed ? 303 : 403) << c.why;
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST_F(KovaxdTest, AnotherUsersDataIsNeitherReadNorChanged) {
    server_.AddUser("hanako", "hanako-pw");
    std::ofstream(server_.UserDataDir("hanako") + "/secret.txt") << "hanako's secret";
    std::ofstream(server_.UserDataDir("taro") + "/secret.txt") << "taro's own";
    // The other user's name is also tried in upper case and after a repeat of the own name, and
    // every variant must be refused.
    const std::vector<std::string> asked = {"USER=hanako", "USER=HANAKO", "USER=taro&USER=hanako"};
    for (const std::string& user : asked) {
        const HttpResponse read = server_.Get("/x/user?TYPE=READ&NAME=secret.txt&" + user, cookie_);
        EXPECT_EQ(read.status, 403) << user;
        EXPECT_EQ(read.body.find("secret"), std::string::npos) << user;
        // The write's answer is not checked; only the absence of the file in hanako's data
        // directory is.
        server_.Post("/x/book", "TYPE=WRITE&NAME=planted.txt&TEXT=x&" + user, cookie_);
        EXPECT_FALSE(fs::exists(server_.UserDataDir("hanako") + "/planted.txt")) << user;
    }
    // Naming the session's own user in another letter case is allowed and reads taro's file.
    EXPECT_EQ(server_.Get("/x/user?TYPE=READ&NAME=secret.txt&USER=Taro", cookie_).body, "taro's own");
}

// Files a request must never reach, each holding the word "secret".
class TraversalTest : public KovaxdTest {
protected:
    // Plants the targets the traversal requests aim at, each holding "secret" where it must not be
    // served. They are a file outside every root, a hidden file, a symlink leaving the html root,
    // a symlink from taro's html directory into hanako's, and a bare directory.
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
        // The relative link goes one level up from taro's html directory and into the directory
        // named HexName("hanako").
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
    // Every target must get a status of 400 or more and leak no "secret". They cover dot segments,
    // percent-encoded dots, slashes and backslashes, a NUL byte, hidden names, symlinks out of the
    // root, a directory, a doubled slash and an absolute-form URL.
    for (const std::string& target : refused) {
        const HttpResponse r = server_.Get(target, cookie_);
        EXPECT_GE(r.status, 400) << target;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
    }
    // /static and / are served without a cookie, and /home needs the session and maps to taro's
    // own html directory.
    EXPECT_EQ(server_.Get("/static/page.htm").body, "shared page");
    EXPECT_EQ(server_.Get("/").body, "index page");
    EXPECT_EQ(server_.Get("/home/page.htm", cookie_).body, "taro page");
    EXPECT_EQ(server_.Get("/static/page.htm").Header("content-type"), "text/html; charset=Shift_JIS");
    // Pages under /home are per user, so they are marked no-store.
    EXPECT_EQ(server_.Get("/home/page.htm", cookie_).Header("cache-control"), "no-store");
}

TEST_F(TraversalTest, KeepAliveHeadRangeAndNotModified) {
    std::ofstream(server_.HtmlDir() + "/static/digits.txt") << "0123456789";
    HttpConnection c(server_.Port());
    // Every request goes on the one connection c. Read is told when the answer is to HEAD, since
    // that answer carries a length but no body.
    auto ask = [&](const std::string& method, const std::string& headers) {
        c.Send(RequestText(method, "/static/digits.txt", headers, {}, true));
        return c.Read(method == "HEAD");
    };
    const HttpResponse whole = ask("GET", "");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    // A .txt file gets text/plain without a charset, since only HTML gets one.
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
    // The range 2-5 is inclusive: four bytes, "2345", reported against the total of 10.
    EXPECT_EQ(range.Header("content-range"), "bytes 2-5/10");
    EXPECT_EQ(ask("GET", "Range: bytes=-3\r\n").body, "789");
    // A start of 20 lies past the 10-byte file, so the answer is 416.
    EXPECT_EQ(ask("GET", "Range: bytes=20-\r\n").status, 416);
    // An If-Range tag that no longer matches turns the range request into a full 200.
    EXPECT_EQ(ask("GET", "Range: bytes=2-5\r\nIf-Range: \"old\"\r\n").status, 200);

    EXPECT_EQ(ask("GET", "If-None-Match: " + etag + "\r\n").status, 304);
    EXPECT_EQ(ask("GET", "If-None-Match: \"other\"\r\n").status, 200);
    // The Last-Modified value sent back as If-Modified-Since gives 304, and an earlier date gives
    // the full file.
    EXPECT_EQ(ask("GET", "If-Modified-Since: " + modified + "\r\n").status, 304);
    EXPECT_EQ(ask("GET", "If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT\r\n").status, 200);
    // All of it on one connection.
    EXPECT_FALSE(c.ClosedByPeer(100ms));
}

// The length is promised before the bytes go out: a file that shrinks
// meanwhile ends the connection short, never with other bytes or a hang.
TEST_F(TraversalTest, AFileThatShrinksWhileSentEndsTheConnection) {
    const std::string path = server_.HtmlDir() + "/static/big.bin";
    // 64 MB is far more than the socket buffers hold, so the server is still sending when the file
    // is cut to 1 MB.
    std::ofstream(path) << std::string(64u << 20, 'z');
    HttpConnection c(server_.Port());
    c.Send(RequestText("GET", "/static/big.bin", ""));
    std::this_thread::sleep_for(300ms);  // the socket buffers fill, then the server waits
    fs::resize_file(path, 1u << 20);
    // Having promised 64 MB, the server must close the connection well within 20 s instead of
    // waiting or padding.
    EXPECT_TRUE(c.ClosedByPeer(20s));
    EXPECT_EQ(c.Read().status, 0);  // no complete response
    // The server goes on answering other requests afterwards.
    EXPECT_EQ(server_.Get("/static/page.htm").body, "shared page");
}

TEST_F(TraversalTest, SendUrlServesAFileOrAnotherExtensionInPlace) {
    // A local URL given to REDIRECT is served in place with 200, not redirected, and the answer
    // stays no-store.
    const HttpResponse file = server_.Get("/x/user?TYPE=REDIRECT&URL=/static/page.htm", cookie_);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "shared page");
    EXPECT_EQ(file.Header("cache-control"), "no-store");
    EXPECT_EQ(server_.Get("/x/user?TYPE=REDIRECT&URL=/home/page.htm", cookie_).body, "taro page");
    // The inner URL is percent-encoded, so its own ?, = and & stay inside the URL parameter and
    // reach /x/book.
    const HttpResponse inner = server_.Get("/x/user?TYPE=REDIRECT&URL=/x/book%3FTYPE%3DPAGE%26TEXT%3Dinner", cookie_);
    EXPECT_EQ(inner.status, 200);
    EXPECT_EQ(inner.body, "<p>inner|2|taro</p>");
    // A local URL cannot reach out of its root either.
    const HttpResponse out = server_.Get("/x/user?TYPE=REDIRECT&URL=/static/../outside.txt", cookie_);
    // A URL that leaves its root is answered 404 without the file's text.
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body.find("secret"), std::string::npos);
}

TEST_F(KovaxdTest, RedirectsGoOutButNeverCarryInjectedHeaders) {
    const HttpResponse away = server_.Get("/x/user?TYPE=REDIRECT&URL=http://example.org/a", cookie_);
    EXPECT_EQ(away.status, 302);
    // A URL to another host is passed to the client as a 302 Location.
    EXPECT_EQ(away.Header("location"), "http://example.org/a");
    // These decode to CR LF, LF and CR. Each must keep the response from being a 302, and no
    // Location or injected Set-Cookie may appear.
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
        // Each thread owns its connection and its texts, so any answer crossed between connections
        // counts as wrong. The counter is atomic because all eight threads add to it.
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
    // A 3 s extension call runs in its own thread. Starting 200 ms later, 20 static GETs must each
    // finish under 1 s while it runs.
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
    // Small limits: a 1K body, 2 s to send the header, 3 s of idleness and a 4K header. They are
    // set in the constructor, so the fixture's SetUp starts the server with them.
    LimitsTest() { options_.serverLines = "BODY_LIMIT=1K\nHEADER_TIMEOUT=2\nIDLE_TIMEOUT=3\nHEADER_LIMIT=4K\n"; }
};

TEST_F(LimitsTest, BodyOverTheLimitIsRefusedBeforeTheExtensionRuns) {
    // 2000 x's put the body over the 1K limit.
    const std::string body = "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=" + std::string(2000, 'x');
    const HttpResponse r = server_.Post("/x/book", body, cookie_);
    EXPECT_EQ(r.status, 413);
    // The extension never ran, so it wrote no marker.
    EXPECT_FALSE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
    // Within the limit it runs.
    EXPECT_EQ(server_.Post("/x/book", "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=x", cookie_).status, 200);
    EXPECT_TRUE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
}

TEST_F(LimitsTest, HeaderOverTheLimitIsRefused) {
    // 8000 bytes of one header exceed the 4K limit, so the answer is 431.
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
    // The header is never finished, having no empty line, so the server must close on its own once
    // the loop ends.
    closed = closed || c.ClosedByPeer(2s);
    EXPECT_TRUE(closed);
    // A cut-off well before the 20 s of the whole trickle.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST_F(LimitsTest, AnIdleConnectionIsClosed) {
    HttpConnection c(server_.Port());
    // The connection is still open after 1.5 s and closed within the next 4 s, around the 3 s idle
    // limit.
    EXPECT_FALSE(c.ClosedByPeer(1500ms));
    EXPECT_TRUE(c.ClosedByPeer(4s));
}

TEST_F(KovaxdTest, MissingExtensionAnswers404AndIsLogged) {
    Kovaxd partial;
    KovaxdOptions options;
    options.extensionDirectory = server_.Path("only-user");
    fs::create_directories(options.extensionDirectory);
    // Only one extension file is present, the test extension under the name quillet.so; here
    // /x/user loads and /x/book does not.
    fs::create_symlink(KOVAX_TEST_EXTENSION, options.extensionDirectory + "/quillet.so");
    ASSERT_TRUE(partial.Start(options)) << partial.Log();
    const std::string cookie = partial.Login("taro", "taro-pw");
    EXPECT_EQ(partial.Get("/x/user?TYPE=PAGE", cookie).status, 200);
    EXPECT_EQ(partial.Get("/x/book?TYPE=PAGE", cookie).status, 404);
    // The missing extension is named in the log.
    EXPECT_NE(partial.Log().find("extension /x/book not loaded"), std::string::npos) << partial.Log();
    EXPECT_EQ(partial.Stop(), 0);
}

TEST_F(KovaxdTest, TwoProcessesOnOneInstallationAcceptOneSession) {
    Kovaxd second;
    KovaxdOptions options;
    // shareWith starts the second process on the first one's installation, so the cookie signed by
    // the first one opens the second.
    options.shareWith = &server_;
    ASSERT_TRUE(second.Start(options)) << second.Log();
    EXPECT_NE(second.Port(), server_.Port());
    EXPECT_EQ(second.Get("/x/user?TYPE=PAGE&TEXT=two", cookie_).body, "<p>two|2|taro</p>");
    EXPECT_EQ(second.Stop(), 0);
}

// Lines are gathered for a moment before they are written.
std::string LogWhenItHas(const Kovaxd& server, const std::string& text) {
    // Polls up to 100 times at 20 ms, about 2 s. It returns the log as it is even if the text
    // never shows up, leaving the caller's checks to fail.
    for (int i = 0; i < 100 && server.Log().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    return server.Log();
}

TEST_F(KovaxdTest, AccessLogHoldsNoQueryStringBodyOrCookie) {
    server_.Get("/x/user?TYPE=PAGE&TEXT=query-secret", cookie_);
    server_.Post("/login", "USER=taro&PASSWORD=body-secret", "");
    // Waits for the later of the two entries, so both are in the log.
    const std::string log = LogWhenItHas(server_, " POST /login 303 ");
    // The entry names the user and the path without its query string.
    EXPECT_NE(log.find(" taro GET /x/user 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" POST /login 303 "), std::string::npos) << log;
    EXPECT_EQ(log.find("query-secret"), std::string::npos);
    EXPECT_EQ(log.find("body-secret"), std::string::npos);
    // Only the cookie's value, after the "=", is searched for.
    EXPECT_EQ(log.find(cookie_.substr(cookie_.find('=') + 1)), std::string::npos);
}

// A multipart upload of `size` bytes of FILE, sent in 1 MB pieces.
HttpResponse Upload(const Kovaxd& server, const std::string& cookie, size_t size, size_t stopAfter = SIZE_MAX) {
    // The multipart body is built by hand: a TYPE=UPLOAD part, then a FILE part of size bytes,
    // then the closing boundary. Content-Length is computed up front from all three.
    const std::string boundary = "----KovaxUpload";
    const std::string start = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\nUPLOAD\r\n--" +
                              boundary +
                              "\r\nContent-Disposition: form-data; name=\"FILE\"; filename=\"C:\\big.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";
    const std::string end = "\r\n--" + boundary + "--\r\n";
    HttpConnection c(server.Port(), 120s);
    c.Send("POST /x/user HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.OriginLine() + Kovaxd::CookieLine(cookie) +
           "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
           std::to_string(start.size() + size + end.size()) + "\r\nConnection: close\r\n\r\n" + start);
    // A 1 MB piece filled with the repeating letters a to z.
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = char('a' + i % 26);
    for (size_t sent = 0; sent < size;) {
        const size_t n = std::min(piece.size(), size - sent);
        // Once stopAfter bytes are sent, or when a send fails, the client gives up without the
        // rest and returns an empty response.
        if (sent >= stopAfter || !c.Send(std::string_view(piece).substr(0, n))) return {};
        sent += n;
    }
    c.Send(end);
    return c.Read();
}

class BigTest : public KovaxdTest {
protected:
    // Raises the body limit to 200M for the 100 MB uploads below.
    BigTest() { options_.serverLines = "BODY_LIMIT=200M\n"; }
};

TEST(KovaxdLog, EveryLineIsWrittenBeforeTheServerStops) {
    Kovaxd server;
    ASSERT_TRUE(server.Start()) << server.Log();
    constexpr int kRequests = 40;
    HttpConnection c(server.Port());
    for (int i = 0; i < kRequests; ++i) {
        // Forty keep-alive requests for files that do not exist, each of which must show up in the
        // log as a 404.
        c.Send(RequestText("GET", "/static/n" + std::to_string(i), "", {}, true));
        EXPECT_EQ(c.Read().status, 404);
    }
    c.Close();
    // After Stop returns, every line must be in the log, even though lines are gathered before
    // they are written.
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_NE(log.find(" GET /static/n" + std::to_string(i) + " 404 "), std::string::npos) << i;
    }
}

TEST_F(BigTest, A100MegabyteUploadKeepsMemoryFlat) {
    // A 1 MB upload first, so one-time allocations are already in the baseline.
    Upload(server_, cookie_, 1 << 20);  // the paths warmed up
    const long before = server_.PeakRssKb();
    const HttpResponse r = Upload(server_, cookie_, 100u << 20);
    // The extension answers with the number of file bytes it received.
    EXPECT_EQ(r.body, "<p>" + std::to_string(100u << 20) + "</p>");
    const long growth = server_.PeakRssKb() - before;
    // The peak resident size, in kB, may grow by less than 32 MB over a 100 MB upload.
    EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " kB";
}

TEST_F(BigTest, ALargeResponseKeepsMemoryFlat) {
    // A 1 MB response first, as a warm-up before the baseline is taken.
    server_.Get("/x/user?TYPE=BIG&KB=1024", cookie_);
    const long before = server_.PeakRssKb();
    const HttpResponse r = server_.Get("/x/user?TYPE=BIG&KB=102400", cookie_);
    // 102400 KB of response is exactly 100 MB.
    EXPECT_EQ(r.body.size(), 100u << 20);
    // Sent from the extension's output file, whose length is known.
    EXPECT_EQ(r.Header("content-length"), std::to_string(100u << 20));
    const long growth = server_.PeakRssKb() - before;
    EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " kB";
}

TEST_F(BigTest, ClientsGoneMidUploadOrMidResponseLeaveNoTemporaryFile) {
    // Announces 20 MB, then stops after 5 MB and leaves.
    Upload(server_, cookie_, 20u << 20, 5u << 20);
    {
        HttpConnection c(server_.Port());
        // A response of about 200 MB that the client abandons after reading for 200 ms.
        c.Send(RequestText("GET", "/x/user?TYPE=BIG&KB=200000", Kovaxd::CookieLine(cookie_)));
        c.ClosedByPeer(200ms);  // reads a little, then goes
    }
    // Both abandoned requests must settle with no temporary or unlinked-but-open file.
    EXPECT_EQ(LeftoversAfterSettling(server_), std::vector<std::string>());
    // The server goes on serving.
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE&TEXT=after", cookie_).body, "<p>after|2|taro</p>");
}

TEST_F(KovaxdTest, SigtermLetsARunningRequestFinishThenExitsZero) {
    HttpResponse slow;
    // A 1.5 s call is in flight when Stop is called 300 ms later.
    std::thread client([&] { slow = server_.Get("/x/user?TYPE=SLOW&MS=1500", cookie_); });
    std::this_thread::sleep_for(300ms);
    const int status = server_.Stop();
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slow.body, "<p>slow</p>");
    // Once stopped, nothing listens on the port any more.
    EXPECT_EQ(HttpConnection(server_.Port()).Connected(), false);
    // Restarted because TearDown checks the temporary directory and stops the server again.
    ASSERT_TRUE(server_.Start(options_));  // for TearDown
}

// One user's calls take at most USER_CALLS workers; the rest wait in the
// user's queue without a worker, so another user is served at once.
class UserCallsTest : public ::testing::Test {
protected:
    // Starts a server with two users and logs both in. Each test calls it with its own settings
    // instead of through SetUp.
    void Start(const std::string& lines) {
        KovaxdOptions options;
        options.serverLines = lines;
        options.users = {{"taro", "taro-pw"}, {"hanako", "hanako-pw"}};
        ASSERT_TRUE(server_.Start(options)) << server_.Log();
        taro_ = server_.Login("taro", "taro-pw");
        hanako_ = server_.Login("hanako", "hanako-pw");
        ASSERT_FALSE(taro_.empty() || hanako_.empty()) << server_.Log();
    }
    // Sends `target` as taro on a connection of its own; read it later.
    std::unique_ptr<HttpConnection> Begin(const std::string& target) {
        auto c = std::make_unique<HttpConnection>(server_.Port());
        c->Send(RequestText("GET", target, Kovaxd::CookieLine(taro_)));
        return c;
    }
    void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << server_.Log(); }

    Kovaxd server_;
    std::string taro_, hanako_;
};

TEST_F(UserCallsTest, OneUsersCallsQueueWhileOtherUsersAreServed) {
    // Four workers, at most two calls per user, and four more of taro's calls may wait.
    Start("WORKER_THREADS=4\nUSER_CALLS=2\nUSER_QUEUE=4\n");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<HttpConnection>> calls;
    // Six 1 s calls for taro, each on its own connection, with its number as TEXT.
    for (int i = 0; i < 6; ++i) calls.push_back(Begin("/x/user?TYPE=SLOW&MS=1000&TEXT=" + std::to_string(i)));
    std::this_thread::sleep_for(300ms);
    // Two run, four wait: the queue is full.
    const HttpResponse refused = server_.Get("/x/user?TYPE=PAGE&TEXT=more", taro_);
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.Header("retry-after").empty());
    // hanako is answered within 500 ms each time, since taro's queued calls hold no workers.
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE&TEXT=b", hanako_).body, "<p>b|2|hanako</p>") << i;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << i;
        std::this_thread::sleep_for(300ms);
    }
    // Each connection gets the answer for its own number.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i]->Read().body, "<p>slow " + std::to_string(i) + "</p>") << i;
    // Three rounds of two: never more than two of taro's at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3000ms);
}

// The user's place is free before the answer goes out, so a client's next
// request on its connection never finds it taken; many clients of one user
// all get through, each with its own answers.
TEST_F(UserCallsTest, KeepAliveAndParallelClientsOfOneUserAreNeverRefused) {
    // taro gets one call at a time and two workers. 200 sequential keep-alive requests must each
    // get 200 with their own text.
    Start("WORKER_THREADS=2\nUSER_CALLS=1\nUSER_QUEUE=8\n");
    HttpConnection c(server_.Port());
    for (int n = 0; n < 200; ++n) {
        const std::string text = std::to_string(n);
        c.Send(RequestText("GET", "/x/user?TYPE=PAGE&TEXT=" + text, Kovaxd::CookieLine(taro_), {}, true));
        const HttpResponse r = c.Read();
        ASSERT_EQ(r.status, 200) << n;
        ASSERT_EQ(r.body, "<p>" + text + "|2|taro</p>") << n;
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    // Eight parallel connections of the one user, more than USER_CALLS, wait in the queue of eight
    // instead of being refused.
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&, i] {
            HttpConnection own(server_.Port());
            for (int n = 0; n < 20; ++n) {
                const std::string text = std::to_string(i) + "-" + std::to_string(n);
                own.Send(RequestText("GET", "/x/user?TYPE=PAGE&TEXT=" + text, Kovaxd::CookieLine(taro_), {}, true));
                if (own.Read().body != "<p>" + text + "|2|taro</p>") ++wrong;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong, 0);
}

// A waiting call ends without running when its client goes, or with 503 when
// it waited the keep-alive time; SIGTERM answers the waiting ones.
TEST_F(UserCallsTest, AWaitingCallEndsWhenItsClientGoesItsTimeIsUpOrTheServerStops) {
    // One call per user, with a 2 s idle time that also bounds how long a call may wait.
    Start("WORKER_THREADS=4\nUSER_CALLS=1\nIDLE_TIMEOUT=2\n");
    {
        const auto start = std::chrono::steady_clock::now();
        // running takes taro's place for 1.2 s, gone queues at 0.2 s, next queues at 0.3 s, and
        // gone's client leaves at 0.4 s.
        auto running = Begin("/x/user?TYPE=SLOW&MS=1200&TEXT=a");
        std::this_thread::sleep_for(200ms);
        auto gone = Begin("/x/user?TYPE=SLOW&MS=1500&TEXT=gone");
        std::this_thread::sleep_for(100ms);
        auto next = Begin("/x/user?TYPE=PAGE&TEXT=next");
        std::this_thread::sleep_for(100ms);
        gone->Close();
        EXPECT_EQ(running->Read().body, "<p>slow a</p>");
        EXPECT_EQ(next->Read().body, "<p>next|2|taro</p>");
        // Had the call of the closed connection run, this would take 2.7 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2300ms);
    }
    {
        // A 3.5 s call holds taro's place, so the next call waits out the 2 s and gets 503 with
        // Retry-After.
        auto running = Begin("/x/user?TYPE=SLOW&MS=3500&TEXT=long");
        std::this_thread::sleep_for(200ms);
        const auto asked = std::chrono::steady_clock::now();
        const HttpResponse late = server_.Get("/x/user?TYPE=PAGE&TEXT=late", taro_);
        EXPECT_EQ(late.status, 503);
        EXPECT_FALSE(late.Header("retry-after").empty());
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms);
        EXPECT_EQ(running->Read().body, "<p>slow long</p>");
    }
    // Stop is called while one call runs and one waits. The running one completes, and the waiting
    // one gets 503 or is closed unanswered, but is never served.
    auto running = Begin("/x/user?TYPE=SLOW&MS=1000&TEXT=last");
    std::this_thread::sleep_for(200ms);
    auto waiting = Begin("/x/user?TYPE=PAGE&TEXT=w");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_.Stop(), 0) << server_.Log();
    EXPECT_EQ(running->Read().body, "<p>slow last</p>");
    const HttpResponse dropped = waiting->Read();
    EXPECT_TRUE(dropped.status == 503 || dropped.status == 0) << dropped.status;
    EXPECT_NE(dropped.body, "<p>w|2|taro</p>");
    Start("");  // for TearDown
}

// Behind a trusted proxy the failed logins count per forwarded client, and
// the log names it; from anywhere else the header is ignored.
TEST(KovaxdProxy, ForwardedClientCountsOnlyFromATrustedProxy) {
    for (const bool trusted : {true, false}) {
        Kovaxd server;
        KovaxdOptions options;
        options.serverLines = std::string(trusted ? "TRUSTED_PROXIES=127.0.0.1\n" : "TRUSTED_PROXIES=10.9.9.9\n") +
                              "LOGIN_ADDRESS_FAILURES=5\n";
        ASSERT_TRUE(server.Start(options)) << server.Log();
        auto login = [&](const std::string& user, const std::string& from) {
            return server.Send(RequestText("POST", "/login",
                                           server.OriginLine() + "X-Forwarded-For: 192.0.2.1, " + from + "\r\n",
                                           "USER=" + user + "&PASSWORD=wrong"));
        };
        // Five failures under five different names from one forwarded address reach
        // LOGIN_ADDRESS_FAILURES.
        for (int i = 0; i < 5; ++i) login("user" + std::to_string(i), "198.51.100.7");
        // The sixth from that address waits, whatever the user name.
        EXPECT_EQ(login("other", "198.51.100.7").status, 429) << trusted;
        // Another forwarded address counts as another client only behind the trusted proxy.
        EXPECT_EQ(login("other", "198.51.100.8").status, trusted ? 303 : 429) << trusted;
        EXPECT_EQ(server.Stop(), 0);
        // The log names the forwarded client only when the proxy is trusted.
        EXPECT_EQ(server.Log().find(" 198.51.100.7 - POST /login ") != std::string::npos, trusted) << server.Log();
    }
}

TEST(KovaxdConfig, ABadSettingStopsTheStartNamingTheKey) {
    Kovaxd server;
    KovaxdOptions options;
    // A value that is not a number must make Start fail and be named in the log.
    options.serverLines = "WORKER_THREADS=many\n";
    EXPECT_FALSE(server.Start(options));
    EXPECT_NE(server.Log().find("WORKER_THREADS"), std::string::npos) << server.Log();
}

TEST(KovaxdTls, ServesHttpsWithSecureCookies) {
    Kovaxd server;
    const std::string cert = server.Path("cert.pem");
    const std::string key = server.Path("key.pem");
    // A one-day self-signed certificate made with the openssl command-line tool, so the test needs
    // openssl and curl on the PATH.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                             " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    KovaxdOptions options;
    options.serverLines = "TLS_CERTIFICATE=" + cert + "\nTLS_KEY=" + key + "\n";
    ASSERT_TRUE(server.Start(options)) << server.Log();
    EXPECT_NE(server.Log().find("listening on https://"), std::string::npos);
    // curl's -k accepts the self-signed certificate, -D - prints the headers to the pipe, and -o
    // /dev/null drops the body.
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
    // 100000 bytes of static page and 100 KB of extension output.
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
        // TYPE=BIG&KB=100 answers with 100 × 1024 'k' bytes.
        EXPECT_EQ(body, target.starts_with("/static") ? big : std::string(100 * 1024, 'k')) << target;
    }
    // Plain HTTP on the TLS port gets nothing served.
    EXPECT_EQ(server.Get("/static/page.htm").status, 0);
    EXPECT_EQ(server.Stop(), 0);
}


// A path that ends in "/" names a directory: a file there is not found, the
// way every static server answers.
TEST_F(TraversalTest, ATrailingSlashNamesADirectoryNeverAFile) {
    fs::create_directories(server_.HtmlDir() + "/static/sub");
    std::ofstream(server_.HtmlDir() + "/static/sub/index.htm") << "sub index";
    // A file name followed by "/" is 404, both as a request path and as a REDIRECT URL. A
    // directory is served by its index.htm with or without the slash.
    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/static/page.htm/", 404, ""},
        {"/static/page.htm//", 404, ""},
        {"/home/page.htm/", 404, ""},
        {"/x/user?TYPE=REDIRECT&URL=/static/page.htm/", 404, ""},
        {"/x/user?TYPE=REDIRECT&URL=/home/page.htm/", 404, ""},
        {"/static/page.htm", 200, "shared page"},
        {"/static/sub/", 200, "sub index"},
        {"/static/sub", 200, "sub index"},
        {"/home/page.htm", 200, "taro page"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = server_.Get(c.target, cookie_);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status == 200) EXPECT_EQ(r.body, c.body) << c.target;
        // A 404 body must not carry the planted page text.
        if (c.status == 404) EXPECT_EQ(r.body.find("page"), std::string::npos) << c.target;
    }
}

// HEAD runs the extension as GET does: the same status and the same length,
// no body; a POST-only command answers both with the bridge's 405.
TEST_F(KovaxdTest, HeadOnAnExtensionReportsWhatGetSends) {
    // These include answers of several sizes and commands that fail, POSTONLY and an unknown TYPE,
    // so HEAD is checked on errors too.
    const std::vector<std::string> targets = {
        "/x/user?TYPE=PAGE&TEXT=hello",
        "/x/book?TYPE=BIG&KB=3",
        "/x/receive?TYPE=BIG&KB=200",
        "/x/send?TYPE=SUMMARY&ROWS=3",
        "/x/user?TYPE=POSTONLY",
        "/x/user?TYPE=NOSUCHTHING",
    };
    for (const std::string& target : targets) {
        const HttpResponse get = server_.Get(target, cookie_);
        const HttpResponse head = server_.Send(RequestText("HEAD", target, Kovaxd::CookieLine(cookie_)));
        EXPECT_EQ(head.status, get.status) << target;
        EXPECT_EQ(head.body, "") << target;
        ASSERT_FALSE(head.Header("content-length").empty()) << target;
        // HEAD's Content-Length must equal the length of the body GET sends, even where GET itself
        // sent no Content-Length.
        EXPECT_EQ(std::stoull(head.Header("content-length")), get.body.size()) << target;
        if (!get.Header("content-length").empty()) {
            EXPECT_EQ(head.Header("content-length"), get.Header("content-length")) << target;
        }
    }
    // The bridge's refusal reaches the client as it was given.
    for (const char* method : {"GET", "HEAD"}) {
        const HttpResponse r = server_.Send(RequestText(method, "/x/book?TYPE=POSTONLY", Kovaxd::CookieLine(cookie_)));
        EXPECT_EQ(r.status, 405) << method;
        // The refusal keeps the bridge's Allow header.
        EXPECT_EQ(r.Header("allow"), "POST") << method;
    }
    // Sent as a POST, the same command runs.
    EXPECT_EQ(server_.Post("/x/book", "TYPE=POSTONLY", cookie_).body, "<p>changed</p>");
}

// A logout ends every session of that user, in every process on the
// installation; other users keep theirs; a new login works at once.
TEST_F(KovaxdTest, LogoutEndsEverySessionOfTheUser) {
    server_.AddUser("hanako", "hanako-pw");
    // Lets the passwd recheck see hanako before she logs in.
    std::this_thread::sleep_for(kPasswdRecheck);
    const std::string second = server_.Login("taro", "taro-pw");  // another browser
    const std::string hanako = server_.Login("hanako", "hanako-pw");
    ASSERT_FALSE(second.empty());
    ASSERT_FALSE(hanako.empty());
    Kovaxd other;
    KovaxdOptions sharing;
    sharing.shareWith = &server_;
    ASSERT_TRUE(other.Start(sharing)) << other.Log();
    // The second process accepts the first one's cookie before the logout.
    EXPECT_EQ(other.Get("/x/user?TYPE=PAGE", cookie_).status, 200);

    // GET only shows the button.
    const HttpResponse page = server_.Get("/logout", cookie_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/logout\""), std::string::npos);
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", cookie_).status, 200);

    const HttpResponse out = server_.Post("/logout", "", cookie_);
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.Header("location"), "/login");
    // Max-Age=0 removes the cookie from the browser.
    EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
    // Both of taro's sessions fail in both processes: pages redirect and posts get 401, while
    // hanako's session still works.
    for (const Kovaxd* host : {&server_, &other}) {
        for (const std::string& cookie : {cookie_, second}) {
            EXPECT_EQ(host->Get("/x/user?TYPE=PAGE", cookie).status, 302);
            EXPECT_EQ(host->Get("/home/page.htm", cookie).status, 302);
            EXPECT_EQ(host->Post("/x/book", "TYPE=POSTONLY", cookie).status, 401);
        }
        EXPECT_EQ(host->Get("/x/user?TYPE=PAGE&TEXT=h", hanako).body, "<p>h|2|hanako</p>");
    }
    // A new login, made in the other process, is accepted at once by the first.
    const std::string again = other.Login("taro", "taro-pw");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(server_.Get("/x/user?TYPE=PAGE", again).status, 200);
    EXPECT_EQ(other.Stop(), 0);
    cookie_ = again;
}

// Guessing from one address slows that address's guesses, never the user's
// own logins from elsewhere; past a much higher count the address waits.
TEST(KovaxdLimits, WrongPasswordsFromOneAddressNeverLockTheUserOutElsewhere) {
    Kovaxd server;
    KovaxdOptions options;
    // The loopback proxy is trusted, so each request's X-Forwarded-For is its client. One address
    // may fail 12 times across all users before it waits.
    options.serverLines = "TRUSTED_PROXIES=127.0.0.1\nLOGIN_ADDRESS_FAILURES=12\n";
    options.users = {{"taro", "taro-pw"}, {"hanako", "hanako-pw"}};
    ASSERT_TRUE(server.Start(options)) << server.Log();
    const auto login = [&](const std::string& user, const std::string& password, const std::string& from) {
        return server.Send(RequestText("POST", "/login", server.OriginLine() + "X-Forwarded-For: " + from + "\r\n",
                                       "USER=" + user + "&PASSWORD=" + password));
    };
    // The one address that does all the guessing below.
    const std::string attacker = "198.51.100.66";
    struct Step {
        std::string why;
        std::string user;
        std::string password;
        std::string from;
        int status;
    } steps[] = {
        {"guess 1", "taro", "x1", attacker, 303},
        {"guess 2", "taro", "x2", attacker, 303},
        {"guess 3", "taro", "x3", attacker, 303},
        {"the pair waits now", "taro", "x4", attacker, 429},
        {"even with the right password", "taro", "taro-pw", attacker, 429},
        {"the user from home", "taro", "taro-pw", "203.0.113.5", 303},
        {"the user from a phone", "taro", "taro-pw", "2001:db8::5", 303},
        {"another user from the attacker's address", "hanako", "x", attacker, 303},
    };
    for (const Step& step : steps) {
        const HttpResponse r = login(step.user, step.password, step.from);
        EXPECT_EQ(r.status, step.status) << step.why;
        // A cookie is set exactly when the login succeeds: a 303 with a real password, every one
        // of which ends in "-pw".
        EXPECT_EQ(!r.Header("set-cookie").empty(), step.status == 303 && step.password.ends_with("-pw")) << step.why;
    }
    // Many names from one address: past LOGIN_ADDRESS_FAILURES it waits the window.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(login("user" + std::to_string(i), "x", attacker).status, 303) << i;
    const HttpResponse blocked = login("jiro", "x", attacker);
    EXPECT_EQ(blocked.status, 429);
    // Retry-After is long here, above 800.
    EXPECT_GT(std::stoi(blocked.Header("retry-after")), 800);
    // The address's wait applies to that address only.
    EXPECT_EQ(login("hanako", "hanako-pw", "192.0.2.9").status, 303) << "elsewhere all goes on";
    EXPECT_EQ(server.Stop(), 0);
}

// Clients that send their bodies slowly hold connections, not workers: logins
// and extension calls go on, and the slow ones are cut off at the minimum rate.
TEST(KovaxdLimits, SlowBodiesNeitherHoldWorkersNorStopLogins) {
    Kovaxd server;
    KovaxdOptions options;
    // The large body's call holds a worker and one of taro's places (USER_CALLS).
    options.serverLines = "WORKER_THREADS=2\nUSER_CALLS=2\nBODY_MIN_RATE=1K\nBODY_GRACE=3\nBODY_BUFFER=16K\n";
    ASSERT_TRUE(server.Start(options)) << server.Log();
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty());
    // Eight small bodies (as many as four times the workers) and one large
    // one, each sending a few bytes and then nothing.
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (int i = 0; i < 9; ++i) {
        // Eight bodies of 2000 bytes, under BODY_BUFFER, and one of 100000 bytes, over it. Each
        // sends only its first bytes.
        const size_t length = i < 8 ? 2000 : 100000;
        auto c = std::make_unique<HttpConnection>(server.Port());
        c->Send("POST /x/book HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.OriginLine() + Kovaxd::CookieLine(cookie) +
                "Content-Length: " + std::to_string(length) + "\r\n\r\nTYPE=PAGE&TEXT=");
        slow.push_back(std::move(c));
    }
    std::this_thread::sleep_for(300ms);
    // A second large body finds the upload calls taken.
    HttpConnection secondLarge(server.Port());
    secondLarge.Send("POST /x/book HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server.OriginLine() + Kovaxd::CookieLine(cookie) +
                     "Content-Length: 100000\r\n\r\nTYPE=PAGE");
    const HttpResponse refused = secondLarge.Read();
    // The second 100000-byte body is refused at once with 503 and Retry-After.
    EXPECT_EQ(refused.status, 503);
    EXPECT_FALSE(refused.Header("retry-after").empty());
    // Five rounds of a login, a GET and a POST, each under 1.5 s while the nine slow bodies stay
    // open.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(server.Login("taro", "taro-pw").empty()) << i;
        EXPECT_EQ(server.Get("/x/user?TYPE=PAGE&TEXT=go", cookie).body, "<p>go|2|taro</p>") << i;
        EXPECT_EQ(server.Post("/x/user", "TYPE=PAGE&TEXT=posted", cookie).body, "<p>posted|1|taro</p>") << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << i;
    }
    // Past the grace at less than the minimum rate, each is answered and closed.
    const auto start = std::chrono::steady_clock::now();
    // All nine slow connections must be closed within 6 s together: after 3 s of grace, a few
    // bytes are far below 1K per second.
    for (auto& c : slow) EXPECT_TRUE(c->ClosedByPeer(6s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    // The server goes on serving after the slow clients are gone.
    EXPECT_EQ(server.Get("/x/user?TYPE=PAGE&TEXT=after", cookie).body, "<p>after|2|taro</p>");
    EXPECT_EQ(server.Stop(), 0);
}

// Parameters are counted: past the limit the request is refused whole, and
// its handler never runs.
TEST_F(KovaxdTest, AHundredThousandParametersAreRefusedClearly) {
    std::string many = "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=x";
    many.reserve(many.size() + 100000 * 3);
    // 100000 empty "a=" parameters.
    for (int i = 0; i < 100000; ++i) many += "&a=";
    const HttpResponse r = server_.Post("/x/book", many, cookie_);
    EXPECT_EQ(r.status, 413);
    // The refusal names TooManyParameters in its body.
    EXPECT_NE(r.body.find("TooManyParameters"), std::string::npos);
    EXPECT_FALSE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
    std::string enough = "TYPE=WRITE&USER=taro&NAME=marker.txt&TEXT=x";
    // Starts at 4 because TYPE, USER, NAME and TEXT already count, so the body has exactly
    // kMaxParameters parameters and must still run.
    for (size_t i = 4; i < bridge::kMaxParameters; ++i) enough += "&a=";
    EXPECT_EQ(server_.Post("/x/book", enough, cookie_).status, 200);
    EXPECT_TRUE(fs::exists(server_.UserDataDir("taro") + "/marker.txt"));
}

// Root may not serve: without [SERVER] USER kovaxd refuses; with it, kovaxd
// serves as that user.
TEST(KovaxdRoot, RefusesRootAndBecomesTheConfiguredUser) {
    // Skipped unless the test process itself runs as root.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start kovaxd as root";
    {
        Kovaxd server;
        KovaxdOptions options;
        // With allowRoot off and no USER line, Start must fail and log the refusal.
        options.allowRoot = false;
        EXPECT_FALSE(server.Start(options));
        EXPECT_NE(server.Log().find("refusing to run as root"), std::string::npos) << server.Log();
    }
    {
        Kovaxd server;
        KovaxdOptions options;
        options.allowRoot = false;
        // Naming root as the USER to switch to is refused too.
        options.serverLines = "USER=root\n";
        EXPECT_FALSE(server.Start(options));
        EXPECT_NE(server.Log().find("is root"), std::string::npos) << server.Log();
    }
    Kovaxd server;
    KovaxdOptions options;
    // runAs names the account kovaxd serves as.
    options.runAs = "nobody";
    ASSERT_TRUE(server.Start(options)) << server.Log();
    std::ofstream(server.HtmlDir() + "/static/page.htm") << "shared page";
    const std::string cookie = server.Login("taro", "taro-pw");
    ASSERT_FALSE(cookie.empty()) << server.Log();
    EXPECT_EQ(server.Get("/x/user?TYPE=PAGE&TEXT=n", cookie).body, "<p>n|2|taro</p>");
    EXPECT_EQ(server.Get("/static/page.htm").body, "shared page");
    std::ifstream status("/proc/" + std::to_string(server.Pid()) + "/status");
    std::string line;
    std::string uids;
    while (std::getline(status, line)) {
        if (line.starts_with("Uid:")) uids = line;
    }
    // The Uid line lists the real, effective, saved and filesystem ids separated by tabs, and none
    // of them may be 0.
    EXPECT_EQ(uids.find("\t0"), std::string::npos) << uids;
    EXPECT_EQ(server.Stop(), 0) << server.Log();
}

}  // namespace
}  // namespace kovax::server
