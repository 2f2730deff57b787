#pragma once
// Test support: a kovaxd of its own for a test, on a free loopback port, with a
// fresh configuration directory, data tree and temporary directory; and a
// small HTTP client over plain sockets that can also misbehave on purpose.
//
//     kovax::server::testing::Kovaxd server;
//     ASSERT_TRUE(server.Start());                      // user "taro", password "taro-pw"
//     const std::string cookie = server.Login("taro", "taro-pw");
//     auto page = server.Get("/x/user?TYPE=USER&USER=taro", cookie);
//     EXPECT_EQ(page.status, 200);
//
// Without options the extension directory holds the bridge's test extension
// under every extension's name; give `extensionDirectory` to run real ones.
// POSTs carry the server's own origin (Origin()). Run as root (the CI machine
// runs the tests so), the harness lets the test build of kovaxd stay root
// unless `runAs` names the user it should become.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/testing/scoped_temp_dir.h"
#include "server/passwords.h"

extern char** environ;

namespace kovax::server::testing {

struct HttpResponse {
    int status = 0;  // 0: no (complete) response came
    std::map<std::string, std::string> headers;  // names lower-cased; repeated ones joined by "\n"
    std::string body;

    std::string Header(const std::string& name) const {
        const auto it = headers.find(ToLower(name));
        return it == headers.end() ? std::string() : it->second;
    }
};

// One client connection to 127.0.0.1.
class HttpConnection {
public:
    explicit HttpConnection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : timeout_(timeout) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
        const int one = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~HttpConnection() { Close(); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool Send(std::string_view bytes) {
        while (!bytes.empty() && fd_ >= 0) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(size_t(n));
        }
        return fd_ >= 0;
    }

    // True when the server closed the connection (or reset it) within `wait`.
    bool ClosedByPeer(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char c[4096];
                const ssize_t n = ::recv(fd_, c, sizeof c, 0);
                if (n <= 0) return true;
                pending_.append(c, size_t(n));
            }
        }
        return false;
    }

    // Reads one response; `head` for the answer to a HEAD request (no body).
    HttpResponse Read(bool head = false) {
        HttpResponse response;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return response;
        }
        std::string_view block(pending_.data(), end);
        const size_t lineEnd = block.find("\r\n");
        const std::string_view statusLine = block.substr(0, lineEnd);
        if (statusLine.size() < 12) return response;
        const int status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
        block = lineEnd == std::string_view::npos ? std::string_view() : block.substr(lineEnd + 2);
        while (!block.empty()) {
            const size_t next = block.find("\r\n");
            const std::string_view line = block.substr(0, next);
            block = next == std::string_view::npos ? std::string_view() : block.substr(next + 2);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string& value = response.headers[ToLower(line.substr(0, colon))];
            if (!value.empty()) value += "\n";
            value += std::string(Trim(line.substr(colon + 1)));
        }
        pending_.erase(0, end + 4);
        if (status == 100) return Read(head);  // the interim answer to Expect
        const std::string length = response.Header("content-length");
        if (head || status == 304 || status == 204) {
        } else if (!length.empty()) {
            const size_t want = std::stoull(length);
            while (pending_.size() < want) {
                if (!Fill()) return response;
            }
            response.body = pending_.substr(0, want);
            pending_.erase(0, want);
        } else if (response.Header("transfer-encoding") == "chunked") {
            for (;;) {
                size_t crlf;
                while ((crlf = pending_.find("\r\n")) == std::string::npos) {
                    if (!Fill()) return response;
                }
                const size_t size = std::stoull(pending_.substr(0, crlf), nullptr, 16);
                while (pending_.size() < crlf + 2 + size + 2) {
                    if (!Fill()) return response;
                }
                response.body.append(pending_, crlf + 2, size);
                pending_.erase(0, crlf + 2 + size + 2);
                if (size == 0) break;
            }
        } else {
            while (Fill()) {
            }
            response.body = std::move(pending_);
            pending_.clear();
        }
        response.status = status;
        return response;
    }

private:
    bool Fill() {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(timeout_.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, size_t(n));
        return true;
    }

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string pending_;
};

// A request text; Host is always sent, Connection: close unless `keepAlive`.
inline std::string RequestText(const std::string& method, const std::string& target, const std::string& headers = {},
                               const std::string& body = {}, bool keepAlive = false) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    return text + "\r\n" + body;
}

struct KovaxdOptions {
    // Where the extensions are loaded from; empty: the test extension under every name.
    std::string extensionDirectory;
    // Lines added to section SERVER (LISTEN is set by the harness).
    std::string serverLines;
    // Users created in passwd, each with a user directory in the data tree
    // and in the HTML tree.
    std::vector<std::pair<std::string, std::string>> users = {{"taro", "taro-pw"}};
    // Share the configuration and trees of another instance (several
    // processes on one installation).
    const class Kovaxd* shareWith = nullptr;
    // Root only: [SERVER] USER, the whole tree given to that user first.
    std::string runAs;
    // Root only: false lets kovaxd refuse root as it does outside the tests.
    bool allowRoot = true;
};

class Kovaxd {
public:
    Kovaxd() = default;
    ~Kovaxd() { Stop(); }
    Kovaxd(const Kovaxd&) = delete;
    Kovaxd& operator=(const Kovaxd&) = delete;

    bool Start(const KovaxdOptions& options = {}) {
        root_ = options.shareWith ? options.shareWith->root_ : root_;
        configDir_ = Path("config");
        if (!options.shareWith) {
            for (const char* dir : {"config", "data/USER", "html/USER", "html/static", "tmp", "ext"}) {
                std::filesystem::create_directories(Path(dir));
            }
            std::string extensions = options.extensionDirectory;
            if (extensions.empty()) {
                extensions = Path("ext");
                for (const char* name : {"harrowin.so", "quillet.so", "brindle.so", "send.so"}) {
                    std::error_code exists;  // a restart finds them there
                    std::filesystem::create_symlink(KOVAX_TEST_EXTENSION, extensions + "/" + name, exists);
                }
            }
            std::ofstream(configDir_ + "/KOVAX.INI")
                << "[PROGRAM]\nPATH=" << DataDir() << "\nHTMLPATH=" << HtmlDir() << "\n[SERVER]\nLISTEN=127.0.0.1:0\n"
                << "EXTENSION_DIR=" << extensions << "\nIO_THREADS=2\nWORKER_THREADS=4\n"
                << (options.runAs.empty() ? "" : "USER=" + options.runAs + "\n") << options.serverLines;
            for (const auto& [user, password] : options.users) AddUser(user, password);
        }
        if (!options.runAs.empty()) GiveTreeTo(options.runAs);
        allowRoot_ = options.allowRoot && options.runAs.empty();
        logPath_ = Path("kovaxd-" + std::to_string(++instances_) + ".log");
        return Spawn();
    }

    // The origin a page of this server has: what its POSTs carry.
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void AddUser(const std::string& user, const std::string& password) {
        PasswordFile::SetUser(configDir_ + "/passwd", user, password);
        std::filesystem::create_directories(UserDataDir(user));
        std::filesystem::create_directories(UserHtmlDir(user));
    }

    // Sends SIGTERM and waits; the exit status (-1 when not running or killed).
    int Stop(std::chrono::seconds wait = std::chrono::seconds(30)) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    std::string Path(const std::string& name) const { return root_.Path() + "/" + name; }
    const std::string& ConfigDir() const { return configDir_; }
    std::string DataDir() const { return Path("data"); }
    std::string HtmlDir() const { return Path("html"); }
    // The server's $TMPDIR: parameter files and uploads go there.
    std::string TempDir() const { return Path("tmp"); }
    std::string UserDataDir(const std::string& user) const { return UserDirectory(DataDir(), user); }
    std::string UserHtmlDir(const std::string& user) const { return HtmlDir() + "/USER/" + HexName(user); }
    // What kovaxd wrote to standard error: start messages and the access log.
    std::string Log() const { return kovax::testing::ReadWholeFile(logPath_); }

    // Peak resident memory of the server so far, in kB (VmHWM).
    long PeakRssKb() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

    // Logs in; the Cookie header value ("kovax_session=...") or empty.
    std::string Login(const std::string& user, const std::string& password) const {
        const HttpResponse r = Post("/login", "USER=" + user + "&PASSWORD=" + password, "");
        const std::string setCookie = r.Header("set-cookie");
        if (r.status != 303 || setCookie.empty()) return {};
        return setCookie.substr(0, setCookie.find(';'));
    }

    HttpResponse Send(const std::string& request) const {
        HttpConnection connection(port_);
        connection.Send(request);
        return connection.Read(request.starts_with("HEAD "));
    }
    HttpResponse Get(const std::string& target, const std::string& cookie = {}, const std::string& headers = {}) const {
        return Send(RequestText("GET", target, CookieLine(cookie) + headers));
    }
    // A form post from the host's own pages.
    HttpResponse Post(const std::string& target, const std::string& body, const std::string& cookie,
                      const std::string& contentType = "application/x-www-form-urlencoded") const {
        return Send(RequestText("POST", target,
                                CookieLine(cookie) + OriginLine() + "Content-Type: " + contentType + "\r\n", body));
    }
    std::string OriginLine() const { return "Origin: " + Origin() + "\r\n"; }

    static std::string CookieLine(const std::string& cookie) {
        return cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n";
    }

private:
    // Everything under the test's root belongs to `user` (root runs this).
    void GiveTreeTo(const std::string& user) {
        const std::string command = "chown -R " + user + ": '" + root_.Path() + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "harness: %s failed\n", command.c_str());
    }

    bool Spawn() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("KOVAX_CONFIG_DIR=") && !entry.starts_with("TMPDIR=") &&
                !entry.starts_with("LD_LIBRARY_PATH=") && !entry.starts_with("KOVAXD_TEST_ALLOW_ROOT=")) {
                env.emplace_back(entry);
            }
        }
        // An extension loaded through a link finds its libraries ($ORIGIN is
        // the link's directory) beside the test extension.
        env.push_back("LD_LIBRARY_PATH=" + std::filesystem::path(KOVAX_TEST_EXTENSION).parent_path().string());
        env.push_back("KOVAX_CONFIG_DIR=" + configDir_);
        env.push_back("TMPDIR=" + TempDir());
        if (allowRoot_ && ::geteuid() == 0) env.push_back("KOVAXD_TEST_ALLOW_ROOT=1");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = KOVAXD_BINARY;
        char* argv[] = {binary.data(), nullptr};
        const int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // The port is in the start message.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            const std::string log = Log();
            const size_t at = log.find("listening on http");
            if (at != std::string::npos) {
                const size_t colon = log.find(':', log.find("://", at) + 3);
                const size_t end = log.find('/', colon);
                if (colon != std::string::npos && end != std::string::npos) {
                    port_ = uint16_t(std::stoi(log.substr(colon + 1, end - colon - 1)));
                    return true;
                }
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    kovax::testing::ScopedTempDir ownRoot_;
    struct RootRef {
        const kovax::testing::ScopedTempDir* dir;
        const std::string& Path() const { return dir->Path(); }
    } root_{&ownRoot_};
    std::string configDir_;
    std::string logPath_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool allowRoot_ = true;
    static inline int instances_ = 0;
};

}  // namespace kovax::server::testing
