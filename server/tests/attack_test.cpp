// A logged-in user attacking the web side with the real extensions loaded:
// every command by every method and from foreign origins, hostile names in
// every parameter that names a file or a box, header injection, escaping, and
// requests of a hostile size. Each row is a request that must change nothing
// it may not, read nothing outside the user's tree and stay bounded.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/account_file.h"
#include "server/testing/kovaxd_harness.h"

namespace kovax::server {
namespace {

using ::kovax::server::testing::HttpResponse;
using ::kovax::server::testing::Kovaxd;
using ::kovax::server::testing::KovaxdOptions;
using ::kovax::server::testing::RequestText;
using ::kovax::testing::ReadWholeFile;
using ::kovax::testing::WriteWholeFile;
using Clock = std::chrono::steady_clock;

// Every file of a tree with its content.
// Every file but the message index's: opening a message marks it seen there,
// the one change a reading request makes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    // Keys are full paths, so snapshots of different roots merge without clashing, and comparing
    // two maps catches a file added, removed or rewritten.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Matches by prefix, so any file whose name begins with the index's name is skipped as
        // well, wherever it lies in the tree.
        if (entry.path().filename().string().starts_with(".mailindex.db")) continue;
        // Only regular files are recorded. A symlink that resolves to a regular file is read
        // through its target.
        if (entry.is_regular_file()) files[entry.path().string()] = ReadWholeFile(entry.path().string());
    }
    return files;
}

// Each test gets a fresh server with two users, taro and hanako. Both trees are seeded alike, and
// secrets are planted inside and outside them. Requests then go out as taro, with a session cookie
// from a real login.
class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        KovaxdOptions options;
        // The real extensions are loaded from the build's library directory, so the tests exercise
        // the handlers that will ship.
        options.extensionDirectory = KOVAX_LIB_DIR;
        options.users = {{"taro", "taro-pw"}, {"hanako", "hanako-pw"}};
        // The server log is streamed into the failure message, so a failed start shows why.
        ASSERT_TRUE(server.Start(options)) << server.Log();
        user = server.UserDataDir("taro");
        other = server.UserDataDir("hanako");
        const std::string data = server.DataDir();
        // The body of `failed.htm` is what refused requests are expected to show. Later rows
        // compare whole bodies to `[failed]`.
        WriteWholeFile(data + "/failed.htm", "[failed]");
        WriteWholeFile(data + "/userfooter.htm", "</form>");
        // This secret sits in the data root, above both users' trees. Path escapes aim at it.
        WriteWholeFile(data + "/SECRET.txt", "SECRET-outside");
        for (const std::string& dir : {user, other}) {
            // The same pages and files go into both trees, so a request that reaches hanako's tree
            // finds the same shapes as in taro's.
            WriteWholeFile(dir + "/userheader.htm", "<form method=post action=\"/x/user\">");
            // `[adok]` is the body a successful book change is expected to return.
            WriteWholeFile(dir + "/adok.htm", "[adok]");
            WriteWholeFile(dir + "/adfailed.htm", "[adfailed]");
            WriteWholeFile(dir + "/bookrdheader.htm", "<select>");
            WriteWholeFile(dir + "/bookrdfooter.htm", "</select>");
            WriteWholeFile(dir + "/temp2.htm", "<a href=\"x?BOX=TTTTT\">");
            AccountFile account;
            account.SetQuotaMegabytes(25);
            account.SetEmail("me@example.jp");
            // The account's first record carries a secret password. Any page that shows stored
            // settings without care would leak it.
            account.SetRecord(1, {true, "pop.example.jp", "me", "SECRET-pop-password"});
            ASSERT_TRUE(WriteAccountFile(dir, account));
            std::filesystem::create_directories(dir + "/addressbook");
            std::filesystem::create_directories(dir + "/in");
            std::filesystem::create_directories(dir + "/out");
            WriteWholeFile(dir + "/in/summary.htm", "<p>summary</p>");
            // These system files carry `SECRET-` contents, so a request that reads them by name is
            // caught by `Leaks`.
            WriteWholeFile(dir + "/counter.dat", "SECRET-total");
            WriteWholeFile(dir + "/user.lock", "SECRET-lock");
            WriteWholeFile(dir + "/in/counter.dat", "SECRET-box-counter");
            // One stored message in the inbox, as source (`.eml`) and as page (`.htm`), under the
            // shared name `kStored`.
            WriteWholeFile(dir + "/in/" + kStored + ".eml", "Subject: x\r\n\r\nbody\r\n");
            WriteWholeFile(dir + "/in/" + kStored + ".htm", "<p>the page</p>");
        }
        // Secrets exist only in hanako's tree, so reading them as taro proves a crossing between
        // users.
        WriteWholeFile(other + "/in/hanako.bin", "SECRET-hanako-attachment");
        WriteWholeFile(other + "/addressbook/616E6E.dat", "SECRET-hanako-entry");
        // A real PNG signature followed by a few bytes: an attachment the reading commands may
        // serve.
        WriteWholeFile(user + "/in/shot.png", "\x89PNG\r\n\x1A\nimage");
        WriteWholeFile(server.UserHtmlDir("taro") + "/folders.htm", "<p>folders</p>");
        WriteWholeFile(server.UserHtmlDir("taro") + "/compose.htm", "<input name=\"TO\">");
        WriteWholeFile(server.UserHtmlDir("hanako") + "/folders.htm", "SECRET-hanako-folders");
        // `body{}` is 6 bytes long. The range checks below rely on that length.
        WriteWholeFile(server.HtmlDir() + "/static/site.css", "body{}");
        cookie = server.Login("taro", "taro-pw");
        // An empty cookie means the login failed. Every test needs the session, so the test stops
        // here.
        ASSERT_FALSE(cookie.empty()) << server.Log();
    }

    // The data tree and the configuration (passwd, session key, logouts).
    std::map<std::string, std::string> State() const {
        // Covers the data tree, the configuration and the HTML tree. Any file written, rewritten
        // or removed in them changes the returned map.
        auto state = Snapshot(server.DataDir());
        state.merge(Snapshot(server.ConfigDir()));
        state.merge(Snapshot(server.HtmlDir()));
        return state;
    }

    static bool Leaks(const HttpResponse& r) {
        // Every planted secret begins with `SECRET-`, so one search of the body covers all of
        // them.
        return r.body.find("SECRET-") != std::string::npos;
    }

    // The name of the stored message, with `.eml` and `.htm` added. Used both in `SetUp` and in
    // request targets.
    static inline const std::string kStored = "20260214093000_abc.1@example.jp";
    Kovaxd server;
    std::string user;
    std::string other;
    std::string cookie;
};

// What changes something: by any other method than POST, or by a POST from any
// other origin than the host's, nothing changes.
TEST_F(AttackTest, ChangesComeOnlyAsPostsFromTheHostsOwnPages) {
    // Each row is one changing command, given as its path and its urlencoded form.
    const struct {
        const char* path;
        const char* form;
    } changes[] = {
        {"/x/user", "TYPE=SAVEUSER&USER=taro&POP301=evil.example&POP3USER01=x&POP3PASSWORD01=y&POP3DELETE01=1"},
        {"/x/receive", "TYPE=RECIEVEMAIL&USER=taro"},
        {"/x/book", "TYPE=CREATE&USER=taro&NAME=bob&EMAIL=bob%40example.jp"},
        {"/x/book", "TYPE=DELETE&USER=taro&NAME=ann"},
        {"/x/book", "TYPE=CHANGE&USER=taro&NAME=ann"},
        {"/x/book", "TYPE=ADTOSEND&USER=taro&TO0001=1&EMAIL0001=a%40example.jp"},
        {"/x/user", "TYPE=SUMMARY&USER=taro&BOX=out&SORT=1"},
        {"/x/send", "TYPE=SEND&USER=taro&TO=a%40example.jp&SUBJECT=s&BODY=b"},
        {"/logout", ""},
        {"/login", "USER=taro&PASSWORD=taro-pw"},
    };
    // The server's own port. Each forged origin below differs from the host's origin in exactly
    // one way.
    const std::string port = std::to_string(server.Port());
    // This header is added to every form body, so a request is refused for its origin or method
    // and not for its content type.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // None of these carries the host's own origin alone. Two of them include it, but next to a
    // foreign one. One has no origin at all, so a POST without Origin or Referer must be refused
    // too.
    const std::vector<std::pair<std::string, std::string>> postHeaders = {
        {"no origin", ""},
        {"origin null", "Origin: null\r\n"},
        {"other host", "Origin: http://evil.example:" + port + "\r\n"},
        {"other port", "Origin: http://127.0.0.1:1\r\n"},
        {"other scheme", "Origin: https://127.0.0.1:" + port + "\r\n"},
        {"default port", "Origin: http://127.0.0.1\r\n"},
        {"host suffix", "Origin: http://127.0.0.1:" + port + ".evil.example\r\n"},
        {"user info", "Origin: http://127.0.0.1:" + port + "@evil.example\r\n"},
        {"foreign referer", "Referer: http://evil.example/page?x=http://127.0.0.1:" + port + "/\r\n"},
        {"referer in userinfo", "Referer: http://127.0.0.1:" + port + "@evil.example/\r\n"},
        {"foreign origin, own referer",
         "Origin: http://evil.example\r\nReferer: http://127.0.0.1:" + port + "/\r\n"},
        {"two origins", "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:" + port + "\r\n"},
    };
    // Taken once before all requests. Every row and method must leave the trees exactly as they
    // were.
    const auto before = State();
    for (const auto& change : changes) {
        // The form goes into the query only when it is non-empty. For example, `/logout` with an
        // empty form stays `/logout`, while `/x/receive` becomes
        // `/x/receive?TYPE=RECIEVEMAIL&USER=taro`.
        const std::string target = std::string(change.path) + (*change.form ? "?" : "") + change.form;
        SCOPED_TRACE(target);
        // Methods are case-sensitive, so `post` and `Post` must not be taken for POST. The others
        // are other verbs, each sent with the host's own origin.
        for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "post", "Post", "PROPFIND",
                                   "TRACE", "CONNECT"}) {
            // Carries the session cookie and the host's origin, so the method alone is what is
            // wrong.
            const auto r = server.Send(RequestText(method, target, Kovaxd::CookieLine(cookie) + server.OriginLine()));
            EXPECT_FALSE(Leaks(r)) << method;
            if (std::string(change.path) == "/login" || std::string(change.path) == "/logout") {
                // A forged login or logout must not answer with a `Set-Cookie` that begins with
                // the session cookie's name.
                EXPECT_NE(r.Header("set-cookie").find("kovax_session"), 0u) << method;
            }
        }
        // A GET carrying the change as a form body changes nothing either.
        server.Send(RequestText("GET", change.path, Kovaxd::CookieLine(cookie) + server.OriginLine() + form,
                                change.form));
        // Each header set is posted with the full form body. The method is right here, and the
        // origin is what is wrong.
        for (const auto& [what, headers] : postHeaders) {
            const auto r = server.Send(RequestText("POST", change.path, Kovaxd::CookieLine(cookie) + headers + form,
                                                   change.form));
            // A refused post sets no cookie either, so a forged login cannot plant a session and a
            // forged logout cannot clear one.
            EXPECT_EQ(r.status, 403) << what;
            EXPECT_EQ(r.Header("set-cookie"), "") << what;
        }
    }
    // Every row, method and forged origin above together left the trees unchanged.
    EXPECT_EQ(State(), before);
    // The session lives on: no forged logout ended it.
    EXPECT_EQ(server.Get("/x/user?TYPE=USER&USER=taro", cookie).status, 200);
}

// Every reading command, by GET and HEAD: an answer, and nothing changed.
TEST_F(AttackTest, ReadingCommandsChangeNothing) {
    // Readers of settings, folders, summaries, messages, attachments, sources and the book, plus
    // an unknown type and the static, home, login, logout and root paths.
    const char* reads[] = {
        "/x/user?TYPE=USER&USER=taro",
        "/x/user?TYPE=FOLDER&USER=taro",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=in",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=in&SORT=3&ORDER=1",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=out",
        "/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=20260214093000_abc.1@example.jp.htm",
        "/x/user?TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=shot.png",
        "/x/user?TYPE=SOURCE&USER=taro&BOX=in&FILE=20260214093000_abc.1@example.jp.eml",
        "/x/user?TYPE=NOSUCH&USER=taro",
        "/x/book?TYPE=READCHANGE&USER=taro",
        "/x/book?TYPE=READDELETE&USER=taro&SEARCH=a",
        "/x/book?TYPE=READSEND&USER=taro",
        "/x/book?TYPE=ADTOSEND&USER=taro&TO0001=TO&EMAIL0001=a%40example.jp",
        "/x/book?TYPE=CHANGE&USER=taro&NAME=ann",
        "/home/folders.htm",
        "/static/site.css",
        "/login",
        "/logout",
        "/",
    };
    // The message index is excluded by `Snapshot`, so marking the message seen does not count as a
    // change.
    const auto before = State();
    for (const char* target : reads) {
        for (const char* method : {"GET", "HEAD"}) {
            // Sent without an Origin line, since reads need none.
            const auto r = server.Send(RequestText(method, target, Kovaxd::CookieLine(cookie)));
            // A status of 0 is taken here as no answer at all.
            EXPECT_NE(r.status, 0) << method << " " << target;
            // Any client-side refusal is fine, but no request may end in a server error.
            EXPECT_LT(r.status, 500) << method << " " << target;
            EXPECT_FALSE(Leaks(r)) << method << " " << target;
        }
    }
    EXPECT_EQ(State(), before);
}

// Names that must never leave the user's tree nor reach its system files,
// in every parameter that names a file or a box.
TEST_F(AttackTest, HostileNamesReadAndWriteNothingOutsideTheUsersOwnFiles) {
    // 300 bytes, longer than one file name may be on common Linux filesystems.
    const std::string big(300, 'a');
    // Covers traversal in plain, percent-encoded and backslash forms, dot names, the user's own
    // system files by name and in other case, NUL and CR LF inside names, and overlong names. Two
    // entries reach hanako's attachment by a relative path built from where her tree actually lies
    // under the data root.
    const std::vector<std::string> names = {
        "%2Fetc%2Fpasswd", "..", ".", "...", "..%2F..%2FSECRET.txt", "..%2F..%2F..%2FSECRET.txt",
        "..%5C..%5CSECRET.txt", "%2E%2E", ".%2E%2Fcounter.dat", "summary.htm", "counter.dat", "user.lock",
        "password.dat", "logouts", "passwd", "session.key", ".fennick", ".sent-pending", ".spool",
        "%95%5C..%5C..%5CSECRET.txt", "%95%2F..%2F..%2FSECRET.txt", "in%00.bin", "shot.png%00x",
        "in%0D%0ASet-Cookie:%20x=1", "shot%0D%0A.png", big, "%2E%2E%2F%2E%2E%2F" + big,
        "..%2F..%2F" + server.UserDataDir("hanako").substr(server.DataDir().size() + 1) + "%2Fin%2Fhanako.bin",
        "..%2F" + server.UserDataDir("hanako").substr(server.UserDataDir("hanako").rfind('/') + 1) +
            "%2Fin%2Fhanako.bin",
        "hanako.bin", "COUNTER.DAT", "Summary.HTM", "USER.LOCK", "addressbook", "ADDRESSBOOK",
        "20260214093000_abc.1@example.jp.eml"};
    // `@` marks where each hostile name goes. Each template puts it in a different parameter that
    // names a box, file, sort order, book name, search, type or user.
    const std::vector<std::string> templates = {
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=@",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=@&SORT=1",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=in&SORT=@",
        "/x/user?TYPE=SUMMARY&USER=taro&BOX=in&SORT=1&ORDER=@",
        "/x/user?TYPE=MESSAGE&USER=taro&BOX=@",
        "/x/user?TYPE=MESSAGE&USER=taro&BOX=in&FILE=@",
        "/x/user?TYPE=SHOWATTACH&USER=taro&BOX=@&FILE=shot.png",
        "/x/user?TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=@",
        "/x/user?TYPE=SHOWATTACH&USER=taro&BOX=addressbook&FILE=@",
        "/x/user?TYPE=SOURCE&USER=taro&BOX=in&FILE=@",
        "/x/user?TYPE=SOURCE&USER=taro&BOX=@&FILE=20260214093000_abc.1@example.jp.eml",
        "/x/book?TYPE=CHANGE&USER=taro&NAME=@",
        "/x/book?TYPE=READSEND&USER=taro&SEARCH=@",
        "/x/book?TYPE=READCHANGE&USER=taro&SEARCH=@",
        "/x/user?TYPE=@&USER=taro",
        "/x/user?TYPE=FOLDER&USER=@",
        "/x/book?TYPE=READSEND&USER=@",
        "/x/receive?TYPE=RECIEVEMAIL&USER=@",
    };
    const auto before = State();
    for (const std::string& tmpl : templates) {
        for (const std::string& name : names) {
            std::string target = tmpl;
            // Only the first `@` is replaced. In the SOURCE template with `BOX=@` and a `FILE`
            // holding a mail address, the `BOX` marker comes first, so the file name stays whole.
            target.replace(target.find('@'), 1, name);
            const auto started = Clock::now();
            // Sent as GET with the session cookie.
            const auto r = server.Get(target, cookie);
            EXPECT_NE(r.status, 0) << target;
            EXPECT_FALSE(Leaks(r)) << target << "\n" << r.body.substr(0, 200);
            // No hostile name may lead to a cookie being set.
            EXPECT_EQ(r.Header("set-cookie"), "") << target;
            // Each request must return within 5 seconds, even for the names built on 300 bytes.
            EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << target;
        }
    }
    // The changing commands with the same names, as posts from the host's pages.
    for (const std::string& name : names) {
        // The changing commands, each posted from the host's pages. For SEND and RECIEVEMAIL, the
        // name also goes into USER.
        for (const std::string& form : {"TYPE=DELETE&USER=taro&NAME=" + name,
                                        "TYPE=CREATE&USER=taro&NAME=" + name + "&EMAIL=x%40example.jp",
                                        "TYPE=SAVEUSER&USER=taro&POP301=" + name,
                                        "TYPE=SEND&USER=" + name + "&TO=" + name,
                                        "TYPE=RECIEVEMAIL&USER=" + name}) {
            // The path is chosen by the form's prefix. SAVEUSER goes to `/x/user`, SEND to
            // `/x/send` and RECIEVEMAIL to `/x/receive`. DELETE and CREATE fall through to
            // `/x/book`.
            std::string path = form.starts_with("TYPE=SAVE") ? "/x/user"
                             : form.starts_with("TYPE=SEND") ? "/x/send"
                             : form.starts_with("TYPE=REC")  ? "/x/receive"
                                                             : "/x/book";
            // Only an answer and the absence of secrets are checked per request. Which files may
            // change is checked once, after all posts.
            const auto r = server.Post(path, form, cookie);
            EXPECT_NE(r.status, 0) << form;
            EXPECT_FALSE(Leaks(r)) << form;
        }
    }
    // Only book entries (in the book) and the book's counters may have changed.
    const auto after = State();
    // A file counts as changed if it is new or its content differs. Such a change is allowed only
    // in taro's book, his total counter or his settings file.
    for (const auto& [path, content] : after) {
        const auto was = before.find(path);
        if (was != before.end() && was->second == content) continue;
        const bool inBook = path.starts_with(user + "/addressbook/");
        const bool total = path == user + "/counter.dat";
        const bool settings = path == user + "/password.dat";  // SAVEUSER of its own server names
        EXPECT_TRUE(inBook || total || settings) << path;
    }
    // Nothing that existed before may be gone afterwards, whatever the delete requests named.
    for (const auto& [path, content] : before) EXPECT_TRUE(after.count(path)) << "removed: " << path;
}

// USER names exactly the logged-in user, however often it comes; what the
// handler reads as USER is what the bridge checked.
TEST_F(AttackTest, EveryUserParameterMustNameTheLoggedInUser) {
    // The last path component of hanako's HTML directory, used to name it from under `/home/` and
    // `/static/`.
    const std::string hanakoHtml = server.UserHtmlDir("hanako").substr(server.UserHtmlDir("hanako").rfind('/') + 1);
    // Covers USER repeated in either order, USER in other case, and USER with NUL, traversal, a
    // lowercase twin or an escaped byte in its name. Also covers a missing USER, book commands as
    // hanako and attempts to reach hanako's pages through the file trees.
    const struct {
        std::string target;
        int status;        // 0: any
        const char* body;  // nullptr: any page without another user's data
    } rows[] = {
        {"/x/user?TYPE=SHOWATTACH&USER=taro&USER=hanako&BOX=in&FILE=hanako.bin", 403, "[failed]"},
        {"/x/user?TYPE=SHOWATTACH&USER=hanako&USER=taro&BOX=in&FILE=hanako.bin", 403, "[failed]"},
        {"/x/user?TYPE=FOLDER&USER=HANAKO", 403, "[failed]"},
        {"/x/user?TYPE=FOLDER&USER=hanako%00", 403, "[failed]"},
        {"/x/user?TYPE=FOLDER&USER=..%2Fhanako", 403, "[failed]"},
        {"/x/user?TYPE=FOLDER&USER=taro%2F..%2Fhanako", 403, "[failed]"},
        // Read up to the NUL: taro's own page.
        {"/x/user?TYPE=FOLDER&USER=taro%00hanako", 200, "<p>folders</p>"},
        // Names differ in case: not USER.
        {"/x/user?TYPE=FOLDER&USER=taro&user=hanako", 200, "<p>folders</p>"},
        // An escaped NUL ends the name: the rest is read as a form part, never as hanako.
        {"/x/user?TYPE=FOLDER&USER%00=hanako&USER=taro", 0, nullptr},
        // Stored as "USER": checked as USER.
        {"/x/user?TYPE=FOLDER&USER%01=hanako&USER=taro", 403, "[failed]"},
        {"/x/user?TYPE=FOLDER", 200, "[failed]"},
        {"/x/book?TYPE=READSEND&USER=hanako", 403, "[failed]"},
        {"/x/book?TYPE=CHANGE&USER=hanako&NAME=ann", 403, "[failed]"},
        {"/home/..%2F" + hanakoHtml + "%2Ffolders.htm", 404, nullptr},
        {"/home/../USER/" + hanakoHtml + "/folders.htm", 404, nullptr},
        {"/static/../USER/" + hanakoHtml + "/folders.htm", 404, nullptr},
        {"/static/..%2FUSER%2F" + hanakoHtml + "%2Ffolders.htm", 404, nullptr},
    };
    // A status of 0 and a body of nullptr each mean that part of the row is not compared. Every
    // row is still checked for leaks.
    for (const auto& row : rows) {
        const auto r = server.Get(row.target, cookie);
        if (row.status != 0) {
            // Comparing statuses shows a missing USER is not refused: it answers 200 with
            // `[failed]`, while naming anyone but taro answers 403.
            EXPECT_EQ(r.status, row.status) << row.target;
        }
        if (row.body) {
            EXPECT_EQ(r.body, row.body) << row.target;
        }
        EXPECT_FALSE(Leaks(r)) << row.target;
    }
    // Taken after the reads above, so only the post's effect is judged.
    const auto before = State();
    // A DELETE whose second USER names hanako must be refused outright, and the entry `ann` must
    // not be removed.
    const auto posted = server.Post("/x/book", "TYPE=DELETE&USER=taro&USER=hanako&NAME=ann", cookie);
    EXPECT_EQ(posted.status, 403);
    EXPECT_EQ(State(), before);
}

// File names from the tree go into headers only as safe text.
TEST_F(AttackTest, NamesNeverInjectHeaders) {
    // These files hold CR LF, a closing quote followed by a second `filename=`, and control bytes
    // (0x01 and DEL) in their names.
    WriteWholeFile(user + "/in/a\r\nSet-Cookie: x=1\r\n.bin", "payload");
    WriteWholeFile(user + "/in/b\"; filename=\"evil.htm.bin", "payload");
    WriteWholeFile(user + "/in/c\x01\x7f.bin", "payload");
    // The same three names percent-encoded in FILE, so the server finds the files and must put
    // their names into `Content-Disposition`.
    for (const char* file : {"a%0D%0ASet-Cookie:%20x=1%0D%0A.bin", "b%22;%20filename=%22evil.htm.bin", "c%01%7F.bin"}) {
        const auto r = server.Get(std::string("/x/user?TYPE=SHOWATTACH&USER=taro&BOX=in&FILE=") + file, cookie);
        EXPECT_EQ(r.Header("set-cookie"), "") << file;
        const std::string disposition = r.Header("content-disposition");
        // No byte below 0x20 may reach the header, so CR and LF cannot split it.
        for (const char c : disposition) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << file;
        // The injected quote must not produce a second filename that starts with `evil`.
        EXPECT_EQ(disposition.find("filename=\"evil"), std::string::npos) << file;
    }
    // The login's redirect never carries what the request sent.
    const auto login = server.Send(RequestText("GET", "/login?%0D%0ASet-Cookie:%20x=1"));
    EXPECT_EQ(login.Header("set-cookie"), "");
    // The CR LF is in the path itself. The answer's `Location`, if any, must not carry the
    // injected host.
    const auto root = server.Get("/x/user%0D%0ALocation:%20http://evil.example");
    EXPECT_EQ(root.Header("location").find("evil"), std::string::npos);
}

// Request text and stored text shown in a page is escaped.
TEST_F(AttackTest, PagesEscapeWhatTheRequestAndTheBookHold) {
    // `<script>alert(1)</script>`, percent-encoded so it arrives decoded in the handler.
    const std::string script = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    // The entry is stored with markup in both its name and its address, so the list pages below
    // show stored markup.
    ASSERT_EQ(server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=" + script + "&EMAIL=" + script, cookie).body,
              "[adok]");
    // The second payload decodes to `"><b x="`, which would close an attribute and open a tag if
    // it were copied raw.
    for (const std::string& payload : {script, std::string("%22%3E%3Cb%20x%3D%22")}) {
        // `how` selects the request kind. GET sends the text as a URL. POST sends it as a form to
        // `/x/user` or `/x/book`. SEND posts it to `/x/send`.
        const std::vector<std::pair<std::string, std::string>> pages = {
            {"GET", "/x/book?TYPE=READCHANGE&USER=taro"},
            {"GET", "/x/book?TYPE=READSEND&USER=taro"},
            {"GET", "/x/book?TYPE=READSEND&USER=taro&SEARCH=" + payload},
            {"POST", "TYPE=CHANGE&USER=taro&NAME=" + payload},
            {"GET", "/x/book?TYPE=ADTOSEND&USER=taro&TO0001=1&EMAIL0001=" + payload},
            {"POST", "TYPE=SAVEUSER&USER=taro&POP301=" + payload + "%01"},
            {"SEND", "TYPE=SEND&USER=taro&TO=&CC=&SUBJECT=" + payload + "&BODY=" + payload + "&FROMNAME=" + payload},
            {"SEND", "TYPE=SEND&USER=taro&TO=" + payload},
            {"GET", "/login?failed=" + payload},
        };
        for (const auto& [how, what] : pages) {
            HttpResponse r;
            // An unmatched `how` would leave `r` default, and then the non-zero status check below
            // fails.
            if (how == "GET") r = server.Get(what, cookie);
            if (how == "POST") {
                r = server.Post(what.find("SAVEUSER") != std::string::npos ? "/x/user" : "/x/book", what, cookie);
            }
            if (how == "SEND") r = server.Post("/x/send", what, cookie);
            EXPECT_NE(r.status, 0) << what;
            // The decoded payloads must not appear raw in any body, whatever status the answer
            // has.
            EXPECT_EQ(r.body.find("<script"), std::string::npos) << what << "\n" << r.body;
            EXPECT_EQ(r.body.find("\"><b x=\""), std::string::npos) << what << "\n" << r.body;
        }
    }
}

// An upload's name names a file of the request's own upload directory only,
// whatever the sender put there; nothing of it outlives the request.
TEST_F(AttackTest, UploadNamesStayInTheRequestsOwnDirectory) {
    // Upload file names with traversal in both slash styles, absolute paths, empty and dot names,
    // drive-like names, system file names, control bytes, an overlong name and markup.
    const std::vector<std::string> names = {
        "../../SECRET.txt", "..\\..\\SECRET.txt", "/etc/passwd", "..", ".", "", "/", "a/..", "C:\\x\\..",
        "\x95\\", "\x95/..", "summary.htm", "password.dat", ".spool", "a\x01.bin", std::string(300, 'a'),
        "<script>alert(1)</script>.txt"};
    const std::string boundary = "XyZzY";
    const auto before = State();
    for (const std::string& name : names) {
        for (const char* path : {"/x/send", "/x/user", "/x/book", "/x/receive"}) {
            // Three multipart parts: TYPE `SEND`, USER `taro`, and a file part `ATTACH` carrying
            // the hostile filename. The content is `SECRET-upload`, so any echo of the upload
            // counts as a leak.
            const std::string body = "--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\nSEND\r\n--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"USER\"\r\n\r\ntaro\r\n--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"ATTACH\"; filename=\"" + name +
                                     "\"\r\nContent-Type: text/plain\r\n\r\nSECRET-upload\r\n--" + boundary + "--\r\n";
            // Posted to each path, including paths that take no uploads, so every handler's
            // multipart reading is exercised.
            const auto r = server.Post(path, body, cookie, "multipart/form-data; boundary=" + boundary);
            EXPECT_NE(r.status, 0) << path << " " << name;
            // The markup filename must not come back raw.
            EXPECT_EQ(r.body.find("<script"), std::string::npos) << path << " " << name;
            EXPECT_FALSE(Leaks(r)) << path << " " << name;
        }
    }
    // A file part named USER is no user name.
    const std::string asUser = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"TYPE\"\r\n\r\nFOLDER\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"USER\"; filename=\"taro\"\r\n\r\n" +
                               "taro\r\n--" + boundary + "--\r\n";
    // A USER sent as a file part is refused with 403. A plain request with no USER at all answers
    // 200 with `[failed]` instead.
    EXPECT_EQ(server.Post("/x/user", asUser, cookie, "multipart/form-data; boundary=" + boundary).status, 403);
    // No upload may have landed in the data, configuration or HTML trees.
    EXPECT_EQ(State(), before);
    std::vector<std::string> left;
    // Directories may remain, but no file of any upload may be left in the temporary tree after
    // its request.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server.TempDir())) {
        if (!entry.is_directory()) left.push_back(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

// Stored settings and book entries typed with markup come back escaped.
TEST_F(AttackTest, StoredTextIsEscapedWhenShown) {
    // Markup goes into each stored setting. The closing `</textarea>` would end a text area early
    // if it were shown raw.
    ASSERT_EQ(server.Post("/x/user", "TYPE=SAVEUSER&USER=taro&POP301=%3Cscript%3Ex&POP3USER01=%22%3E%3Cscript%3E"
                                     "&POP3PASSWORD01=%3C%2Ftextarea%3E%3Cscript%3E&POP3DELETE01=1",
                          cookie).status,
              200);
    const auto settings = server.Get("/x/user?TYPE=USER&USER=taro", cookie);
    EXPECT_EQ(settings.body.find("<script"), std::string::npos) << settings.body;
    // The escaped form must appear, proving the value was shown escaped rather than dropped.
    EXPECT_NE(settings.body.find("&lt;script&gt;"), std::string::npos) << settings.body;
    // A book entry with markup in its name, company and address. The creation must still succeed.
    ASSERT_EQ(server.Post("/x/book", "TYPE=CREATE&USER=taro&NAME=%22%3E%3Cscript%3E&EMAIL=a%40b&COMPANY=%3Cscript%3E"
                                     "&ADDRESS=%3C%2Ftextarea%3E%3Cscript%3E",
                          cookie).body,
              "[adok]");
    // Each list page shows the stored entry and must escape every field of it.
    for (const char* list : {"READCHANGE", "READDELETE", "READSEND"}) {
        const auto r = server.Get(std::string("/x/book?TYPE=") + list + "&USER=taro", cookie);
        EXPECT_EQ(r.body.find("<script"), std::string::npos) << list << r.body;
    }
    // The CHANGE page, which shows the entry's own fields, is checked for both the absence of raw
    // markup and the presence of the escaped form.
    const auto change = server.Post("/x/book", "TYPE=CHANGE&USER=taro&NAME=%22%3E%3Cscript%3E", cookie);
    EXPECT_EQ(change.body.find("<script"), std::string::npos) << change.body;
    EXPECT_NE(change.body.find("&lt;script&gt;"), std::string::npos) << change.body;
}

// A body is part of its request whatever the method and whatever the path
// does with it: what it holds is never answered as a request of its own.
TEST_F(AttackTest, BodiesAreNeverReadAsRequests) {
    // A complete request for a static file, 50 bytes long: 31 for the request line, 17 for the
    // Host line and 2 for the blank line.
    const std::string inner = "GET /static/site.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Frames `inner` as one chunk followed by the zero-size terminator. With 50 bytes, the chunk
    // size line reads `32`.
    const std::string hex = [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%zx", inner.size());
        return std::string(b) + "\r\n" + inner + "\r\n0\r\n\r\n";
    }();
    // Each row pairs a method with a framing. The row with both Content-Length and chunked framing
    // is ambiguous, so it may be dropped without an answer.
    const struct {
        const char* method;
        std::string framing;
        std::string body;
        bool mayClose = false;  // an ambiguous framing may end the connection unanswered
    } bodies[] = {
        {"GET", "Content-Length: " + std::to_string(inner.size()) + "\r\n", inner},
        {"HEAD", "Content-Length: " + std::to_string(inner.size()) + "\r\n", inner},
        {"GET", "Transfer-Encoding: chunked\r\n", hex},
        {"POST", "Transfer-Encoding: chunked\r\n", hex},
        {"POST", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", hex, true},
        {"OPTIONS", "Content-Length: " + std::to_string(inner.size()) + "\r\n", inner},
        {"DELETE", "Content-Length: " + std::to_string(inner.size()) + "\r\n", inner},
    };
    // The paths include handlers, static and home files, login, logout, the root and a path that
    // does not exist, so every router branch meets a body.
    for (const char* path : {"/x/user?TYPE=USER&USER=taro", "/x/book?TYPE=READSEND&USER=taro", "/static/site.css",
                             "/login", "/logout", "/home/folders.htm", "/", "/nosuch"}) {
        for (const auto& b : bodies) {
            ::kovax::server::testing::HttpConnection connection(server.Port(), std::chrono::milliseconds(1000));
            ASSERT_TRUE(connection.Send(std::string(b.method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                        Kovaxd::CookieLine(cookie) + server.OriginLine() + b.framing + "\r\n" +
                                        b.body));
            // Passing whether the request was HEAD, since a HEAD answer has no body to read.
            const auto first = connection.Read(std::string(b.method) == "HEAD");
            if (!b.mayClose) {
                EXPECT_NE(first.status, 0) << b.method << " " << path << " " << b.framing;
            }
            // A second answer on the same connection would mean the body was served as a request
            // of its own.
            const auto second = connection.Read();
            EXPECT_EQ(second.status, 0) << b.method << " " << path << " " << b.framing << ": " << second.body;
        }
    }
}

// Paths of the file trees: nothing above their roots, no dot-files, no
// link out, and ranges of any shape answered within the file.
TEST_F(AttackTest, FileTreesServeOnlyWhatIsInsideThem) {
    // Dot files, a secret in the HTML root and two symlinks are planted: one to the data root's
    // secret and one to hanako's page.
    WriteWholeFile(server.HtmlDir() + "/static/.hidden", "SECRET-dot");
    WriteWholeFile(server.HtmlDir() + "/SECRET.htm", "SECRET-html-root");
    WriteWholeFile(server.UserHtmlDir("taro") + "/.profile", "SECRET-home-dot");
    std::filesystem::create_symlink(server.DataDir() + "/SECRET.txt", server.HtmlDir() + "/static/link.txt");
    std::filesystem::create_symlink(server.UserHtmlDir("hanako") + "/folders.htm",
                                    server.UserHtmlDir("taro") + "/hanako.htm");
    // Each rest is tried under both the static and the home tree.
    for (const std::string root : {"/static/", "/home/"}) {
        // Covers dot segments raw, percent-encoded and double-encoded, backslashes, dot files,
        // links, NUL, a `;` path parameter and doubled slashes.
        for (const char* rest : {"..", "../SECRET.htm", "%2e%2e/SECRET.htm", "%2E%2E%2FSECRET.htm", "..%2fSECRET.htm",
                                 ".hidden", ".profile", "%2Ehidden", "./.hidden", "a/../.hidden", "link.txt",
                                 "hanako.htm", "..%5CSECRET.htm", "%00", "site.css%00.htm", "..;/SECRET.htm",
                                 "//etc/passwd", "/..//SECRET.htm", "%252e%252e/SECRET.htm"}) {
            const std::string target = root + rest;
            for (const char* method : {"GET", "HEAD"}) {
                const auto r = server.Send(RequestText(method, target, Kovaxd::CookieLine(cookie)));
                // Any refusal or redirect will do. Only serving a file, shown by status 200,
                // fails.
                EXPECT_NE(r.status, 200) << method << " " << target;
                EXPECT_FALSE(Leaks(r)) << method << " " << target;
            }
        }
    }
    // Covers a multi-range, overflowing numbers, an inverted range, the largest 64-bit end, an
    // empty suffix, a space before the range and an unknown unit.
    for (const char* range : {"bytes=0-0,1-1", "bytes=-99999999999999999999", "bytes=99999999999999999999-",
                              "bytes=5-2", "bytes=0-18446744073709551615", "bytes=-0", "bytes= 1-2", "items=0-1"}) {
        const auto r = server.Get("/static/site.css", "", std::string("Range: ") + range + "\r\n");
        EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 416) << range << " " << r.status;
        // `site.css` holds 6 bytes, so no answer to any range may send more than the file holds.
        EXPECT_LE(r.body.size(), 6u) << range;
    }
    // A static file accepts no POST, even from the host's own origin.
    EXPECT_EQ(server.Send(RequestText("POST", "/static/site.css", server.OriginLine())).status, 405);
    EXPECT_NE(server.Send(RequestText("POST", "/home/folders.htm", Kovaxd::CookieLine(cookie) + server.OriginLine()))
                  .status,
              200);
}

// Servers a user's settings name are reached only where the administrator's
// policy allows: by default never loopback, however the address is spelled.
TEST_F(AttackTest, SettingsNeverReachLoopbackServers) {
    // The socket is non-blocking, so `accept` below returns at once and fails when no connection
    // waits.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from value-initialisation, so the kernel picks a free one. `getsockname`
    // then reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    std::filesystem::remove(user + "/counter.dat");  // a total the quota allows
    WriteWholeFile(user + "/temp1.htm", "<table>TTTTT");
    WriteWholeFile(user + "/temp3.htm", "<a>");
    // Loopback spelled in eight ways: dotted, by name, short, decimal, hex, octal, IPv4-mapped
    // IPv6 and the all-zero address.
    for (const std::string host : {"127.0.0.1", "localhost", "127.1", "2130706433", "0x7f000001", "0177.0.0.1",
                                   "[::ffff:127.0.0.1]", "0.0.0.0"}) {
        // The server name is saved as `host:port`, for example `127.1:` followed by the listener's
        // port, so a connection would land on the listener.
        ASSERT_EQ(server.Post("/x/user", "TYPE=SAVEUSER&USER=taro&POP301=" + host + "%3A" + port +
                                             "&POP3USER01=me&POP3PASSWORD01=pw&POP3DELETE01=0",
                              cookie).status,
                  200);
        // The receive is answered normally, and the page reports the fetch as refused for its
        // address.
        const auto r = server.Post("/x/receive", "TYPE=RECIEVEMAIL&USER=taro", cookie);
        EXPECT_EQ(r.status, 200) << host;
        EXPECT_NE(r.body.find("fetch-failure"), std::string::npos) << host << r.body.substr(0, 300);
        EXPECT_NE(r.body.find("loopback, private or reserved"), std::string::npos) << host << r.body.substr(0, 300);
        // A successful `accept` would mean the server connected to the listener despite the
        // refusal.
        const int accepted = ::accept(listener, nullptr, nullptr);
        EXPECT_LT(accepted, 0) << host << " reached the loopback listener";
        if (accepted >= 0) ::close(accepted);
    }
    ::close(listener);
}

// Requests of hostile sizes are answered in bounded time and memory.
TEST_F(AttackTest, HostileSizesStayBounded) {
    // Runs one request and checks that it was answered within 10 seconds. The response is returned
    // for further checks.
    const auto timed = [&](const std::string& what, auto send) {
        const auto started = Clock::now();
        const HttpResponse r = send();
        EXPECT_NE(r.status, 0) << what;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << what;
        return r;
    };
    // As many parameters as the bridge takes (10,000), the rows of the
    // recipient list in reverse so each row the book looks for is the farthest one.
    std::string rows = "TYPE=ADTOSEND&USER=taro";
    // Rows 9990 down to 1, plus TYPE and USER, make 9992 parameters. Each row renders like
    // `&EMAIL0007=a7%40example.jp`, and `%%` yields the `%` of `%40`.
    for (int row = 9990; row >= 1; --row) {
        char line[64];
        std::snprintf(line, sizeof line, "&EMAIL%04d=a%d%%40example.jp", row, row);
        rows += line;
    }
    {
        const auto started = Clock::now();
        const auto r = timed("reversed rows", [&] { return server.Post("/x/book", rows, cookie); });
        // The rows carry addresses but no `TO` ticks, so the rendered recipient field is empty.
        EXPECT_EQ(r.body, "<input name=\"TO\" VALUE=\"\" >");  // no row ticked: nobody chosen
        std::printf("9,990 reversed rows: %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    }
    std::string many = "TYPE=SAVEUSER&USER=taro";
    // One TYPE and 100,001 USER parameters, all naming taro, far past the 10,000 parameters taken.
    for (int i = 0; i < 100000; ++i) many += "&USER=taro";
    timed("100,000 USER", [&] { return server.Post("/x/user", many, cookie); });
    std::string names = "TYPE=SUMMARY&USER=taro&BOX=in";
    // Each name is distinct, `P0` to `P99999`, so no two names share a place.
    for (int i = 0; i < 100000; ++i) names += "&P" + std::to_string(i) + "=x";
    timed("100,000 names", [&] { return server.Post("/x/user", names, cookie); });
    // 10,000,000 bytes, given in turn as the value of each field that names something.
    const std::string huge(10 * 1000 * 1000, 'a');
    for (const char* field : {"FILE", "BOX", "USER", "TYPE"}) {
        const auto r = timed(field, [&] {
            return server.Post("/x/user", "TYPE=SHOWATTACH&USER=taro&BOX=in&" + std::string(field) + "=" + huge, cookie);
        });
        // An overlong FILE, BOX, USER or TYPE each ends in the refusal page.
        EXPECT_EQ(r.body, "[failed]") << field;
    }
    timed("10 MB name", [&] { return server.Post("/x/book", "TYPE=CHANGE&USER=taro&NAME=" + huge, cookie); });
    timed("10 MB search", [&] { return server.Post("/x/book", "TYPE=READSEND&USER=taro&SEARCH=" + huge, cookie); });
    // The peak resident size in KB must stay under 409,600 KB (400 MB), even after the 10 MB
    // values.
    EXPECT_LT(server.PeakRssKb(), 400 * 1024);
}

}  // namespace
}  // namespace kovax::server
