#include "server/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "bridge/header_block.h"
#include "common/config.h"
#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/file_descriptor.h"
#include "server/access_log.h"
#include "server/extension_host.h"
#include "server/http_util.h"
#include "server/login_limiter.h"
#include "server/passwords.h"
#include "server/session_cookie.h"
#include "server/session_cutoffs.h"
#include "server/url_path.h"
#include "server/worker_pool.h"

namespace kovax::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Socket writes gather the extension's 1,000-byte pieces up to this size, and
// files are read in pieces of it.
constexpr size_t kIoChunk = 64 * 1024;
constexpr uint64_t kLoginBodyLimit = 8 * 1024;
// sendUrl may lead to another extension that does the same; this deep at most.
constexpr int kMaxInternalDepth = 4;
// After an error response, unread request bytes are drained this long at most
// before the connection closes, so the client sees the response, not a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;

void Log(const std::string& text) {
    const std::string line = "kovaxd: " + text + "\n";
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

std::string_view Reason(unsigned status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The Date line, formatted once a second per thread.
const std::string& DateLine() {
    thread_local std::time_t last = 0;
    thread_local std::string line;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        line = "Date: " + HttpDate(now) + "\r\n";
    }
    return line;
}

std::string ErrorBody(unsigned status) {
    return "<!DOCTYPE html><html><head><title>" + std::to_string(status) + "</title></head><body><h1>" +
           std::to_string(status) + " " + std::string(Reason(status)) + "</h1></body></html>\n";
}

constexpr std::string_view kLoginPageStart =
    "<!DOCTYPE html>\n<html><head><meta charset=\"Shift_JIS\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Kovax</title>"
    "<style>body{font-family:sans-serif;max-width:22em;margin:4em auto;padding:0 1em}"
    "input,button{width:100%;font-size:1.1em;margin:.3em 0;box-sizing:border-box}"
    ".error{color:#b00}</style></head><body><h1>Kovax</h1>\n";
constexpr std::string_view kLoginPageForm =
    "<form method=\"post\" action=\"/login\">"
    "<label>User<input name=\"USER\" autocomplete=\"username\" required autofocus></label>"
    "<label>Password<input name=\"PASSWORD\" type=\"password\" autocomplete=\"current-password\" required>"
    "</label><button>Log in</button></form></body></html>\n";

constexpr std::string_view kLogoutPage =
    "<form method=\"post\" action=\"/logout\"><button>Log out</button></form></body></html>\n";

std::string LoginPage(std::string_view message) {
    std::string page(kLoginPageStart);
    if (!message.empty()) page.append("<p class=\"error\">").append(message).append("</p>\n");
    page += kLoginPageForm;
    return page;
}

// Form fields of an URL-encoded body ("+" is a space).
std::string FormField(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) != name || equals == std::string_view::npos) continue;
        std::string value(pair.substr(equals + 1));
        for (char& c : value) {
            if (c == '+') c = ' ';
        }
        return PercentDecode(value).value_or(std::string());
    }
    return {};
}

// A redirect target as a header value: bytes outside printable ASCII encoded.
std::string LocationValue(std::string_view url) {
    std::string out;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Body bytes to send from a file: `length` bytes from `offset`.
struct FilePart {
    FileDescriptor file;
    uint64_t offset = 0;
    uint64_t length = 0;
};
using FileParts = std::vector<FilePart>;

// Blocks a worker until the I/O thread that serves its connection reports.
class Waiter {
public:
    void Set(size_t result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        done_ = true;
        // Notified under the lock: the waiter cannot return, and destroy this,
        // before Set is done with it.
        cv_.notify_one();
    }
    size_t Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return done_; });
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    size_t result_ = 0;
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Closes the connection when it waits for a request (shutdown).
    virtual void CloseIfIdle() = 0;
    // Closes it whatever it does (shutdown time is up).
    virtual void ForceClose() = 0;
};

}  // namespace

struct Server::Impl {
    explicit Impl(ServerConfig c) : config(std::move(c)), limiter(config.loginAddressFailures) {}

    ServerConfig config;
    std::string htmlPath;
    int htmlRootFd = -1;
    std::string sessionKey;
    std::unique_ptr<PasswordFile> passwords;
    std::unique_ptr<SessionCutoffs> cutoffs;
    LoginLimiter limiter;
    // What a POST's Origin must be: the configured origins, else the one
    // this server listens on; for a wildcard address, the Host header's
    // host with this scheme and port.
    std::string scheme;
    uint16_t port = 0;
    std::vector<std::string> origins;
    bool wildcardListen = false;
    // Extension calls now streaming a body larger than the body buffer.
    std::atomic<int> uploadCalls{0};
    // Each user's extension calls: how many hold a worker, and the ones
    // waiting for one of those to end, in arrival order. A waiting call is
    // started with true, or with false when it must not run (shutdown).
    struct UserCalls {
        int running = 0;
        std::deque<std::pair<uint64_t, std::function<void(bool)>>> waiting;
    };
    std::mutex userMutex;
    std::unordered_map<std::string, UserCalls> userCalls;
    size_t userWaiting = 0;  // calls in all the users' queues
    uint64_t nextWaitId = 1;
    ExtensionSet extensions;
    AccessLog accessLog;
    std::optional<ssl::context> tls;
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};
    size_t nextContext = 0;
    std::mutex sessionsMutex;
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
    Clock::time_point shutdownDeadline;
    bool forced = false;
    // Destroyed in reverse: the I/O objects, then the contexts (whose queued
    // handlers may still end sessions), then the workers; all of the above
    // outlive them.
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<WorkerPool> loginWorkers;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::signal_set> signals;
    std::unique_ptr<asio::steady_timer> shutdownTimer;

    ~Impl() {
        if (htmlRootFd >= 0) ::close(htmlRootFd);
    }

    enum class Admission { kRun, kQueued, kFull };
    // A call of `user` may run now, or waits as `start` under the id `waitId`.
    Admission AdmitUserCall(const std::string& user, std::function<void(bool)> start, uint64_t& waitId) {
        std::lock_guard lock(userMutex);
        UserCalls& calls = userCalls[user];
        if (calls.running < config.UserCalls()) {
            ++calls.running;
            return Admission::kRun;
        }
        if (stopping || calls.waiting.size() >= size_t(config.userQueue)) return Admission::kFull;
        waitId = nextWaitId++;
        calls.waiting.emplace_back(waitId, std::move(start));
        ++userWaiting;
        return Admission::kQueued;
    }
    // A call of `user` left its worker: the user's next waiting call takes its place.
    void EndUserCall(const std::string& user) {
        std::function<void(bool)> next;
        {
            std::lock_guard lock(userMutex);
            auto it = userCalls.find(user);
            if (it == userCalls.end()) return;
            if (it->second.waiting.empty()) {
                if (--it->second.running == 0) userCalls.erase(it);
                return;
            }
            next = std::move(it->second.waiting.front().second);
            it->second.waiting.pop_front();
            --userWaiting;
        }
        next(true);
    }
    // Takes a waiting call out of its queue; false when it is no longer there.
    bool CancelUserCall(const std::string& user, uint64_t waitId) {
        std::lock_guard lock(userMutex);
        auto it = userCalls.find(user);
        if (it == userCalls.end()) return false;
        auto& waiting = it->second.waiting;
        for (auto call = waiting.begin(); call != waiting.end(); ++call) {
            if (call->first != waitId) continue;
            waiting.erase(call);
            --userWaiting;
            if (waiting.empty() && it->second.running == 0) userCalls.erase(it);
            return true;
        }
        return false;
    }
    size_t UserWaiting() {
        std::lock_guard lock(userMutex);
        return userWaiting;
    }
    // Shutdown: no waiting call starts any more.
    void DropWaitingCalls() {
        std::vector<std::function<void(bool)>> dropped;
        {
            std::lock_guard lock(userMutex);
            for (auto& [user, calls] : userCalls) {
                for (auto& call : calls.waiting) dropped.push_back(std::move(call.second));
                calls.waiting.clear();
            }
            userWaiting = 0;
        }
        for (auto& call : dropped) call(false);
    }

    void Accept();
    void BeginShutdown();
    void CheckShutdown();
    template <class F>
    void ForEachSession(F f) {
        std::vector<std::shared_ptr<SessionBase>> live;
        {
            std::lock_guard lock(sessionsMutex);
            for (auto& [raw, weak] : sessions) {
                if (auto session = weak.lock()) live.push_back(std::move(session));
            }
        }
        for (auto& session : live) f(session);
    }

    // The user a request's session cookie proves, or nullopt.
    std::optional<std::string> Authenticate(std::string_view cookieHeader) {
        const std::string_view value = FindCookie(cookieHeader, kSessionCookieName);
        if (value.empty()) return std::nullopt;
        auto claim = ParseSessionValue(value);
        if (!claim) return std::nullopt;
        const auto hash = passwords->Hash(claim->user);
        if (!hash) return std::nullopt;
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        if (!VerifySessionValue(value, *claim, *hash, sessionKey, now)) return std::nullopt;
        // Ended by a logout, here or in another process on this installation.
        if (claim->issuedMs <= cutoffs->Cutoff(claim->user)) return std::nullopt;
        return std::move(claim->user);
    }

    // True when `origin` (scheme, host, port) is one whose pages may POST here;
    // `host` is the request's Host header.
    bool AllowedOrigin(const Origin& origin, std::string_view host) const {
        const std::string text = origin.Text();
        for (const std::string& allowed : origins) {
            if (allowed == text) return true;
        }
        if (!wildcardListen || origin.scheme != scheme || origin.port != port) return false;
        const auto named = OriginOfHost(host, scheme, scheme == "https" ? 443 : 80);
        return named && named->port == port && named->host == origin.host;
    }
};

namespace {

// One connection. Everything but the worker-side calls runs on the I/O thread
// of its io_context, so the session needs no locks; a worker running an
// extension reaches the connection only by posting to that thread and waiting.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    Session(Server::Impl& server, Stream stream, std::string peer)
        : server_(server), stream_(std::move(stream)), peer_(std::move(peer)), client_(peer_) {
        ++server_.connections;
    }
    ~Session() override {
        EndFile();
        {
            std::lock_guard lock(server_.sessionsMutex);
            server_.sessions.erase(this);
        }
        --server_.connections;
    }

    void Start() {
        {
            std::lock_guard lock(server_.sessionsMutex);
            server_.sessions.emplace(this, this->weak_from_this());
        }
        if constexpr (kTls) {
            Socket().expires_after(std::chrono::seconds(server_.config.headerSeconds));
            stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return self->Close();
                self->Wait();
            });
        } else {
            Wait();
        }
    }

    void CloseIfIdle() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->idle_) self->Socket().socket().close();
        });
    }
    void ForceClose() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            beast::error_code ec;
            self->Socket().socket().close(ec);
        });
    }

    // --- Worker side: the extension's callbacks, on the worker's thread. ---

    // Reads up to `size` body bytes into `buffer`; 0 at the end of the body or
    // on failure.
    size_t ReadBody(void* buffer, size_t size) {
        Waiter waiter;
        asio::post(stream_.get_executor(), [&] {
            if (!parser_ || parser_->is_done() || bodyFailed_) return waiter.Set(0);
            ReadBodyInto(static_cast<char*>(buffer), size, [&waiter](size_t got) { waiter.Set(got); });
        });
        return waiter.Wait();
    }

    // Writes `buffers` to the client; false when it cannot be written.
    bool WriteBlocking(std::array<asio::const_buffer, 3> buffers) {
        Waiter waiter;
        std::string joined;
        if constexpr (kTls) buffers = Joined(buffers, joined);
        asio::post(stream_.get_executor(), [&] {
            Socket().expires_after(std::chrono::seconds(server_.config.idleSeconds));
            asio::async_write(stream_, buffers,
                              [&, self = this->shared_from_this()](beast::error_code ec, size_t) {
                                  waiter.Set(ec ? 0 : 1);
                              });
        });
        return waiter.Wait() != 0;
    }

    // The call's last bytes; the I/O thread writes them and goes on with the
    // connection, so the worker is free at once.
    void FinishFromWorker(unsigned status, std::string head, std::string body, std::string tail, bool close,
                          uint64_t bodyBytes) {
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), status, head = std::move(head),
                                            body = std::move(body), tail = std::move(tail), close,
                                            bodyBytes]() mutable {
            self->status_ = status;
            self->bytes_ = bodyBytes;
            if (close) self->keepAlive_ = false;
            self->WriteFinal(std::move(head), std::move(body), std::move(tail));
        });
    }

    // As FinishFromWorker, with the rest of the body from `files`; `head`
    // holds what goes before them, `headBodyBytes` of it body bytes.
    void FinishWithFilesFromWorker(unsigned status, std::string head, FileParts files, uint64_t headBodyBytes) {
        auto shared = std::make_shared<FileParts>(std::move(files));
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), status, head = std::move(head), shared,
                                            headBodyBytes]() mutable {
            self->status_ = status;
            self->bytes_ = headBodyBytes;
            self->SendFileBody(std::move(head), std::move(*shared));
        });
    }

    // The call ended by asking for a local file as the answer.
    void ServeLocalFromWorker(std::string url) {
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), url = std::move(url)] {
            self->ServeLocal(url);
        });
    }

    // Request facts the worker reads while the connection waits for it.
    const std::string& Method() const { return method_; }
    const std::string& Query() const { return query_; }
    const std::string& User() const { return user_; }
    bool IsHead() const { return head_; }
    unsigned Version() const { return version_; }
    uint64_t ContentLength() const { return contentLength_; }
    const std::vector<unsigned char>& Available() const { return available_; }
    Server::Impl& server() { return server_; }
    bool KeepAlive() const { return keepAlive_; }

    // A response head: status line, the given lines, the security headers,
    // framing and connection handling.
    // `close`: the body ends with the connection, whatever the client asked.
    std::string Head(unsigned status, std::string_view reason, std::string_view lines,
                     std::optional<uint64_t> length, bool chunked, bool close = false) const {
        std::string head;
        head.reserve(512 + lines.size());
        head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
        head.append(reason.empty() ? Reason(status) : reason).append("\r\n");
        head.append(lines).append(kSecurityHeaders).append(DateLine());
        if (length) {
            head.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
        } else if (chunked) {
            head.append("Transfer-Encoding: chunked\r\n");
        }
        if (!keepAlive_ || close) {
            head.append("Connection: close\r\n");
        } else if (version_ == 10) {
            head.append("Connection: keep-alive\r\n");
        }
        head.append("\r\n");
        return head;
    }

private:
    auto& Socket() { return beast::get_lowest_layer(stream_); }

    // Under TLS every write is one buffer: writes of several buffers were
    // seen to end after the first one there.
    static std::array<asio::const_buffer, 3> Joined(const std::array<asio::const_buffer, 3>& buffers,
                                                   std::string& joined) {
        for (const auto& buffer : buffers) joined.append(static_cast<const char*>(buffer.data()), buffer.size());
        return {asio::buffer(joined), asio::const_buffer(), asio::const_buffer()};
    }

    // --- Connection ---

    void Wait() {
        if (server_.stopping) return Close();
        if (buffer_.size() > 0) return ReadHeader();
        idle_ = true;
        Socket().expires_after(std::chrono::seconds(server_.config.idleSeconds));
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                    self->idle_ = false;
                                    if (ec) return self->Close();
                                    self->buffer_.commit(n);
                                    self->ReadHeader();
                                });
    }

    void ReadHeader() {
        // The header time counts from the request's first byte.
        Socket().expires_after(std::chrono::seconds(server_.config.headerSeconds));
        parser_.emplace();
        parser_->header_limit(server_.config.headerLimit);
        parser_->body_limit(std::numeric_limits<uint64_t>::max());
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, size_t) {
                                    self->OnHeader(ec);
                                });
    }

    void Close() {
        beast::error_code ec;
        if constexpr (kTls) {
            Socket().expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                self->Socket().socket().close(ignored);
            });
        } else {
            Socket().socket().shutdown(tcp::socket::shutdown_both, ec);
            Socket().socket().close(ec);
        }
    }

    // Closes after a response while request bytes may still come: the send
    // side first, then what arrives is read and dropped for a while.
    void LingerClose() {
        beast::error_code ec;
        if constexpr (kTls) return Close();
        Socket().socket().shutdown(tcp::socket::shutdown_send, ec);
        lingerUntil_ = Clock::now() + kLingerTime;
        lingerBytes_ = 0;
        Linger();
    }
    void Linger() {
        if (Clock::now() >= lingerUntil_ || lingerBytes_ > kLingerBytes) return Close();
        buffer_.clear();
        Socket().expires_at(lingerUntil_);
        stream_.async_read_some(buffer_.prepare(16384),
                                [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->Close();
                                    self->lingerBytes_ += n;
                                    self->Linger();
                                });
    }

    // --- One request ---

    void OnHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) return SendError(431, false);
        if (ec == beast::error::timeout && buffer_.size() > 0) return SendError(408, false);
        if (ec) return Close();
        start_ = Clock::now();
        const auto& req = parser_->get();
        ClientOfRequest();
        method_ = std::string(req.method_string());
        target_ = std::string(req.target());
        version_ = req.version();
        head_ = req.method() == http::verb::head;
        keepAlive_ = req.keep_alive() && !server_.stopping;
        user_.clear();
        status_ = 0;
        bytes_ = 0;
        bodyReceived_ = 0;
        bodyStarted_ = false;
        bodyTimedOut_ = false;
        upload_ = false;
        available_.clear();
        const size_t question = target_.find('?');
        path_ = target_.substr(0, question);
        query_ = question == std::string::npos ? std::string() : target_.substr(question + 1);
        chunkedBody_ = req.chunked();
        contentLength_ = parser_->content_length().value_or(0);
        hasBody_ = chunkedBody_ || contentLength_ > 0;
        // What the host does not read it cannot keep apart from the next request.
        if (hasBody_ && !IsBodyRoute()) keepAlive_ = false;
        if (path_.empty() || path_.front() != '/') return SendError(400, true);
        Route();
    }

    // Behind a proxy the host trusts, the client is the address the proxy
    // appended last to X-Forwarded-For.
    void ClientOfRequest() {
        client_ = peer_;
        if (!server_.config.IsTrustedProxy(peer_)) return;
        const auto& req = parser_->get();
        const auto it = req.find("X-Forwarded-For");
        if (it == req.end()) return;
        std::string_view forwarded(it->value().data(), it->value().size());
        const size_t comma = forwarded.rfind(',');
        if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
        beast::error_code ec;
        const auto address = asio::ip::make_address(std::string(Trim(forwarded)), ec);
        if (!ec) client_ = address.to_string();
    }

    bool IsBodyRoute() const { return path_ == "/login" || server_.extensions.Find(path_) != nullptr; }

    void Route() {
        if (path_ == "/login") return Login();
        if (path_ == "/logout") return Logout();
        if (path_.starts_with("/x/")) return Extension();
        if (path_ == "/home" || path_.starts_with("/home/")) return Home();
        if (path_.starts_with("/static/")) return Static();
        if (path_ == "/") return Root();
        SendError(404, true);
    }

    bool IsGetOrHead() const { return head_ || parser_->get().method() == http::verb::get; }

    std::string_view Field(http::field name) const {
        const auto& req = parser_->get();
        const auto it = req.find(name);
        return it == req.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
    }

    // A POST must come from a page of this host: its Origin (or, lacking
    // one, its Referer) names one of the host's origins, scheme, host and
    // port alike. Neither header, or "null", is refused.
    bool SameOrigin() const {
        const std::string_view origin = Field(http::field::origin);
        const std::string_view page = origin.empty() ? Field(http::field::referer) : origin;
        const auto named = page.empty() ? std::nullopt : OriginOfUrl(page);
        return named && server_.AllowedOrigin(*named, Field(http::field::host));
    }

    // Without a session: pages go to the login, other requests are refused.
    void NeedLogin() {
        if (IsGetOrHead()) return SendRedirect(302, "/login", "Cache-Control: no-store\r\n");
        SendError(401, true);
    }

    void Root() {
        if (!IsGetOrHead()) return SendError(405, true);
        if (server_.htmlRootFd >= 0) {
            for (const char* index : {"index.htm", "index.html"}) {
                struct stat st {};
                if (::fstatat(server_.htmlRootFd, index, &st, 0) == 0 && S_ISREG(st.st_mode)) {
                    return ServeFile(server_.htmlRootFd, index, false, true);
                }
            }
        }
        SendRedirect(302, "/home/folders.htm", "Cache-Control: no-store\r\n");
    }

    void Static() {
        if (!IsGetOrHead()) return SendError(405, true);
        const auto relative = ResolveUrlPath(std::string_view(path_).substr(std::strlen("/static/")));
        FileDescriptor root(relative && server_.htmlRootFd >= 0 ? OpenBeneath(server_.htmlRootFd, "static") : -1);
        if (!root.Valid()) return SendError(404, true);
        ServeFile(root.Get(), *relative, false, true, path_.ends_with('/'));
    }

    void Home() {
        auto user = server_.Authenticate(Field(http::field::cookie));
        if (!user) return NeedLogin();
        user_ = std::move(*user);
        if (!IsGetOrHead()) return SendError(405, true);
        const auto relative = ResolveUrlPath(std::string_view(path_).substr(std::strlen("/home")));
        if (!relative || server_.htmlRootFd < 0) return SendError(404, true);
        FileDescriptor home(OpenBeneath(server_.htmlRootFd, "USER/" + HexName(user_)));
        if (!home.Valid()) return SendError(404, true);
        ServeFile(home.Get(), *relative, true, true, path_.ends_with('/'));
    }

    // --- Static files ---

    // Serves `relative` beneath `rootFd`: a directory by its index page, never
    // a listing. `conditional` honours validators and ranges. A path that
    // ends in "/" (`directory`) names a directory, never a file.
    void ServeFile(int rootFd, const std::string& relative, bool noStore, bool conditional, bool directory = false) {
        FileDescriptor file(OpenBeneath(rootFd, relative));
        struct stat st {};
        std::string name = relative;
        if (file.Valid() && ::fstat(file.Get(), &st) == 0 && !S_ISDIR(st.st_mode) && directory) {
            return SendError(404, true);
        }
        if (file.Valid() && S_ISDIR(st.st_mode)) {
            FileDescriptor dir(file.Release());
            for (const char* index : {"index.htm", "index.html"}) {
                file.Reset(OpenBeneath(dir.Get(), index));
                if (file.Valid()) {
                    name = index;
                    break;
                }
            }
            if (file.Valid() && ::fstat(file.Get(), &st) != 0) return SendError(404, true);
        }
        if (!file.Valid() || !S_ISREG(st.st_mode)) return SendError(404, true);

        const std::string etag = MakeETag(st);
        std::string lines = "Content-Type: " + WithCharset(MediaTypeFor(name, SystemMediaTypes())) + "\r\n";
        lines += "ETag: " + etag + "\r\nLast-Modified: " + HttpDate(st.st_mtim.tv_sec) + "\r\n";
        lines += noStore ? "Cache-Control: no-store\r\n" : "Cache-Control: no-cache\r\n";
        lines += "Accept-Ranges: bytes\r\n";
        const uint64_t size = uint64_t(st.st_size);
        if (conditional) {
            const std::string_view ifNoneMatch = Field(http::field::if_none_match);
            bool notModified = !ifNoneMatch.empty() && ETagMatches(ifNoneMatch, etag);
            if (ifNoneMatch.empty()) {
                const auto since = ParseHttpDate(Field(http::field::if_modified_since));
                notModified = since && st.st_mtim.tv_sec <= *since;
            }
            if (notModified) {
                status_ = 304;
                return WriteFinal(Head(304, {}, lines, std::nullopt, false), {}, {});
            }
        }
        ByteRange range;
        const std::string_view rangeHeader = Field(http::field::range);
        const std::string_view ifRange = Field(http::field::if_range);
        if (conditional && !rangeHeader.empty() && (ifRange.empty() || ifRange == etag)) {
            range = ParseRange(rangeHeader, size);
        }
        if (range.kind == ByteRange::kUnsatisfiable) {
            status_ = 416;
            lines += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            return WriteFinal(Head(416, {}, lines, 0, false), {}, {});
        }
        uint64_t first = 0;
        uint64_t length = size;
        status_ = 200;
        if (range.kind == ByteRange::kPart) {
            status_ = 206;
            first = range.first;
            length = range.last - range.first + 1;
            lines += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                     std::to_string(size) + "\r\n";
        }
        std::string head = Head(status_, {}, lines, length, false);
        if (head_ || length == 0) return WriteFinal(std::move(head), {}, {});
        FileParts parts;
        parts.push_back({std::move(file), first, length});
        SendFileBody(std::move(head), std::move(parts));
    }

  public:
    // Writes `head`, then the file parts, then goes on with the connection.
    void SendFileBody(std::string head, FileParts parts) {
        fileParts_ = std::move(parts);
        nextPart_ = 0;
        if (!NextFilePart()) return WriteFinal(std::move(head), {}, {});
        pendingHead_ = std::move(head);
        pendingHeadSent_ = 0;
        if constexpr (kTls) {
            SendFilePiece();
        } else {
            SendFileDirect();
        }
    }

  private:
    // Moves on to the next part with bytes left; false after the last.
    bool NextFilePart() {
        while (nextPart_ < fileParts_.size()) {
            FilePart& part = fileParts_[nextPart_++];
            if (part.length == 0) continue;
            fileFd_ = part.file.Release();
            fileOffset_ = part.offset;
            fileRemaining_ = part.length;
            return true;
        }
        return false;
    }
    // The current part is done: the next one, or false.
    bool FilePartDone() {
        if (fileFd_ >= 0) ::close(fileFd_);
        fileFd_ = -1;
        return NextFilePart();
    }

    // Under TLS the bytes pass through the process: piece by piece.
    void SendFilePiece() {
        // The head goes in front of the first piece, in the same buffer.
        const size_t head = pendingHead_.size();
        fileBuffer_.resize(head + kIoChunk);
        std::copy(pendingHead_.begin(), pendingHead_.end(), fileBuffer_.begin());
        const size_t want = size_t(std::min<uint64_t>(fileRemaining_, kIoChunk));
        ssize_t got = ::pread(fileFd_, fileBuffer_.data() + head, want, off_t(fileOffset_));
        if (got <= 0) return FileShrank();
        fileOffset_ += uint64_t(got);
        fileRemaining_ -= uint64_t(got);
        bytes_ += uint64_t(got);
        Socket().expires_after(std::chrono::seconds(server_.config.idleSeconds));
        asio::async_write(stream_, asio::buffer(fileBuffer_.data(), head + size_t(got)),
                          [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->pendingHead_.clear();
            if (ec) return self->FileFailed();
            if (self->fileRemaining_ > 0 || self->FilePartDone()) return self->SendFilePiece();
            self->EndFile();
            self->ResponseDone();
        });
    }

    // A plain connection: the head, then sendfile straight from the page
    // cache; when the socket is full, waits for it on the I/O thread.
    void SendFileDirect() {
        auto& socket = Socket().socket();
        if (!nonBlocking_) {
            beast::error_code ec;
            socket.non_blocking(true, ec);
            if (ec) return FileFailed();
            nonBlocking_ = true;
        }
        const int out = socket.native_handle();
        while (pendingHeadSent_ < pendingHead_.size()) {
            // Held back for the body's first bytes: one packet, not two.
            const ssize_t n = ::send(out, pendingHead_.data() + pendingHeadSent_, pendingHead_.size() - pendingHeadSent_,
                                     MSG_NOSIGNAL | MSG_MORE);
            if (n > 0) {
                pendingHeadSent_ += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return WaitWritable();
            } else {
                return FileFailed();
            }
        }
        while (fileRemaining_ > 0 || FilePartDone()) {
            off_t at = off_t(fileOffset_);
            const ssize_t n = ::sendfile(out, fileFd_, &at, size_t(std::min<uint64_t>(fileRemaining_, 1 << 30)));
            if (n > 0) {
                fileOffset_ += uint64_t(n);
                fileRemaining_ -= uint64_t(n);
                bytes_ += uint64_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return WaitWritable();
            } else if (n == 0) {
                return FileShrank();
            } else {
                return FileFailed();
            }
        }
        pendingHead_.clear();
        EndFile();
        ResponseDone();
    }

    // A client that reads nothing for the idle time is cut off, as on every
    // other write.
    void WaitWritable() {
        if (!writeTimer_) writeTimer_.emplace(stream_.get_executor());
        writeTimer_->expires_after(std::chrono::seconds(server_.config.idleSeconds));
        writeTimer_->async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return;
            beast::error_code ignored;
            self->Socket().socket().cancel(ignored);
        });
        Socket().socket().async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](beast::error_code ec) {
            self->writeTimer_->cancel();
            if (ec) return self->FileFailed();
            self->SendFileDirect();
        });
    }

    // The file shrank under us: the length already promised cannot be kept.
    // Before any byte went out the client can still be told.
    void FileShrank() {
        const bool nothingSent = pendingHeadSent_ == 0 && !pendingHead_.empty();
        EndFile();
        pendingHead_.clear();
        keepAlive_ = false;
        if (nothingSent) return SendError(500, true);
        LogRequest();
        Close();
    }

    void FileFailed() {
        EndFile();
        pendingHead_.clear();
        keepAlive_ = false;
        LogRequest();
        Close();
    }

    void EndFile() {
        if (fileFd_ >= 0) ::close(fileFd_);
        fileFd_ = -1;
        fileRemaining_ = 0;
        FileParts().swap(fileParts_);
        std::vector<char>().swap(fileBuffer_);
    }

    // --- Login ---

    void Login() {
        const auto method = parser_->get().method();
        if (method == http::verb::get || method == http::verb::head) {
            // The installation's own login page when it has one.
            struct stat st {};
            if (server_.htmlRootFd >= 0 && query_.empty() &&
                ::fstatat(server_.htmlRootFd, "login.htm", &st, 0) == 0 && S_ISREG(st.st_mode)) {
                return ServeFile(server_.htmlRootFd, "login.htm", true, false);
            }
            const bool failed = query_.find("failed") != std::string::npos;
            return SendPage(200, LoginPage(failed ? "The user name or the password is wrong." : ""),
                            "Cache-Control: no-store\r\n");
        }
        if (method != http::verb::post) return SendError(405, true);
        if (!SameOrigin()) return SendError(403, true);
        if (chunkedBody_) return SendError(411, true);
        if (contentLength_ > kLoginBodyLimit) return SendError(413, true);
        loginBody_.assign(size_t(contentLength_), '\0');
        ReadBodyInto(loginBody_.data(), loginBody_.size(), [self = this->shared_from_this()](size_t got) {
            if (got < self->loginBody_.size()) return self->BodyCutOff();
            self->CheckLogin();
        });
    }

    void CheckLogin() {
        std::string user = FormField(loginBody_, "USER");
        std::string password = FormField(loginBody_, "PASSWORD");
        std::fill(loginBody_.begin(), loginBody_.end(), '\0');
        loginBody_.clear();
        const auto wait = server_.limiter.Wait(user, client_);
        if (wait > Clock::duration::zero()) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            return SendPage(429, LoginPage("Too many failed logins. Try again later."),
                            "Cache-Control: no-store\r\nRetry-After: " + std::to_string(seconds) + "\r\n");
        }
        // yescrypt takes tens of milliseconds of CPU on purpose: not on the
        // I/O thread, and not behind the extension calls either.
        auto self = this->shared_from_this();
        const bool posted = server_.loginWorkers->TryPost(
            [self, user = std::move(user), password = std::move(password)]() mutable {
                auto hash = self->server_.passwords->Verify(user, password);
                std::fill(password.begin(), password.end(), '\0');
                asio::post(self->stream_.get_executor(), [self, user = std::move(user), hash = std::move(hash)] {
                    self->LoginChecked(user, hash);
                });
            });
        if (!posted) SendError(503, true);
    }

    void LoginChecked(const std::string& user, const std::optional<std::string>& hash) {
        if (!hash) {
            server_.limiter.Failed(user, client_);
            return SendRedirect(303, "/login?failed", "Cache-Control: no-store\r\n");
        }
        server_.limiter.Succeeded(user, client_);
        user_ = user;
        // Never within the moment of a logout just made, which would end it.
        const int64_t issued = std::max(NowMs(), server_.cutoffs->Cutoff(user) + 1);
        const int64_t maxAge = int64_t(server_.config.sessionHours) * 3600;
        const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               maxAge;
        std::string lines = "Set-Cookie: " + std::string(kSessionCookieName) + "=" +
                            MakeSessionValue(user, issued, expiry, *hash, server_.sessionKey) +
                            "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict" +
                            (server_.config.CookieSecure() ? "; Secure" : "") + "\r\nCache-Control: no-store\r\n";
        SendRedirect(303, "/", lines);
    }

    // GET shows the logout button; its POST ends every session of the user
    // (in every process on this installation) and removes the cookie.
    void Logout() {
        const auto method = parser_->get().method();
        if (method == http::verb::get || method == http::verb::head) {
            return SendPage(200, std::string(kLoginPageStart) + std::string(kLogoutPage), "Cache-Control: no-store\r\n");
        }
        if (method != http::verb::post) return SendError(405, true, "Allow: GET, HEAD, POST\r\n");
        if (!SameOrigin()) return SendError(403, true);
        auto user = server_.Authenticate(Field(http::field::cookie));
        if (!user) return LoggedOut();
        user_ = std::move(*user);
        // The file is written durably: not on the I/O thread.
        auto self = this->shared_from_this();
        const bool posted = server_.loginWorkers->TryPost([self, user = user_]() {
            const bool ended = SessionCutoffs::EndSessions(
                JoinPath(self->server_.config.configDirectory, std::string(kLogoutsFileName)), user, NowMs());
            asio::post(self->stream_.get_executor(), [self, ended] {
                if (!ended) {
                    Log("cannot write " + std::string(kLogoutsFileName) + " in " + self->server_.config.configDirectory +
                        ": the session of " + self->user_ + " was not ended");
                    return self->SendError(500, true);
                }
                self->LoggedOut();
            });
        });
        if (!posted) SendError(503, true, "Retry-After: 5\r\n");
    }

    void LoggedOut() {
        std::string lines = "Set-Cookie: " + std::string(kSessionCookieName) +
                            "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                            (server_.config.CookieSecure() ? "; Secure" : "") + "\r\nCache-Control: no-store\r\n";
        SendRedirect(303, "/login", lines);
    }

    // --- Extensions ---

    void Extension() {
        const auto* extension = server_.extensions.Find(path_);
        if (extension == nullptr) return SendError(404, true);
        // The bridge decodes any case of POST; only the exact one passes the
        // Origin check, so only the exact methods get through.
        const auto method = parser_->get().method();
        if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
            return SendError(405, true, "Allow: GET, HEAD, POST\r\n");
        }
        if (method == http::verb::post && !SameOrigin()) return SendError(403, true);
        auto user = server_.Authenticate(Field(http::field::cookie));
        if (!user) return NeedLogin();
        user_ = std::move(*user);
        // The extension learns the body's length before it reads any of it.
        if (chunkedBody_) return SendError(411, true);
        if (contentLength_ > server_.config.bodyLimit) return SendError(413, true);
        // A body the I/O side cannot hold is read by the call on its worker;
        // only so many such calls at once, so slow senders never hold them all.
        if (contentLength_ > server_.config.bodyBuffer) {
            if (server_.uploadCalls.fetch_add(1) >= server_.config.UploadWorkers()) {
                --server_.uploadCalls;
                return SendError(503, true, "Retry-After: 5\r\n");
            }
            upload_ = true;
        }
        if (EqualsIgnoreCase(Field(http::field::expect), "100-continue")) {
            continueSent_ = std::string("HTTP/1.1 100 Continue\r\n\r\n");
            Socket().expires_after(std::chrono::seconds(server_.config.idleSeconds));
            return asio::async_write(stream_, asio::buffer(continueSent_),
                                     [self = this->shared_from_this(), extension](beast::error_code ec, size_t) {
                                         if (ec) {
                                             self->ReleaseUpload();
                                             return self->Close();
                                         }
                                         self->Proceed(*extension);
                                     });
        }
        Proceed(*extension);
    }

    // A small body is read whole here before a worker is taken.
    void Proceed(const kovax::server::Extension& extension) {
        if (upload_ || contentLength_ == 0 || parser_->is_done()) return Dispatch(extension);
        available_.resize(size_t(contentLength_));
        ReadBodyInto(reinterpret_cast<char*>(available_.data()), available_.size(),
                     [self = this->shared_from_this(), &extension](size_t got) {
                         self->available_.resize(got);
                         if (got < self->contentLength_) return self->BodyCutOff();
                         self->Dispatch(extension);
                     });
    }

    void ReleaseUpload() {
        if (upload_) --server_.uploadCalls;
        upload_ = false;
    }

    // Reads body bytes into `data` until `size` came, the body ended or its
    // time ran out (BodyDeadline); then `done` with the count.
    void ReadBodyInto(char* data, size_t size, std::function<void(size_t)> done) {
        // The body's time starts with its first read: a call that waited for
        // a worker is not cut off for the wait.
        if (!bodyStarted_) bodyStart_ = Clock::now();
        bodyStarted_ = true;
        auto& body = parser_->get().body();
        body.data = data;
        body.size = size;
        body.more = true;
        ContinueBody(size, std::move(done));
    }
    void ContinueBody(size_t size, std::function<void(size_t)> done) {
        auto& body = parser_->get().body();
        if (parser_->is_done() || body.size == 0 || bodyFailed_) return done(size - body.size);
        const Clock::time_point deadline = BodyDeadline();
        if (Clock::now() >= deadline) {
            bodyFailed_ = bodyTimedOut_ = true;
            return done(size - body.size);
        }
        Socket().expires_at(deadline);
        const size_t before = body.size;
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this(), size, before, done = std::move(done)](
                                  beast::error_code ec, size_t) mutable {
                                  if (ec == http::error::need_buffer) ec = {};
                                  if (ec == beast::error::timeout) self->bodyTimedOut_ = true;
                                  if (ec) self->bodyFailed_ = true;
                                  self->bodyReceived_ += before - self->parser_->get().body().size;
                                  self->ContinueBody(size, std::move(done));
                              });
    }
    // A body must come at the minimum rate on average once its grace is over,
    // and whole within its total time.
    Clock::time_point BodyDeadline() const {
        const ServerConfig& c = server_.config;
        const auto earned = std::chrono::milliseconds(bodyReceived_ * 1000 / c.bodyMinRate);
        return std::min(bodyStart_ + std::chrono::seconds(c.bodySeconds),
                        bodyStart_ + std::chrono::seconds(c.bodyGraceSeconds) + earned);
    }
    // The body did not come whole: too slowly, or the client went.
    void BodyCutOff() {
        keepAlive_ = false;
        if (bodyTimedOut_) return SendError(408, false);
        Close();
    }

    // Body bytes already in the read buffer become the block's available data.
    void TakeAvailable() {
        if (parser_->is_done() || buffer_.size() == 0) return;
        available_.resize(size_t(std::min<uint64_t>(buffer_.size(), contentLength_)));
        auto& body = parser_->get().body();
        body.data = available_.data();
        body.size = available_.size();
        body.more = true;
        while (body.size > 0 && buffer_.size() > 0 && !parser_->is_done()) {
            beast::error_code ec;
            const size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_buffer) break;
            if (ec) {
                bodyFailed_ = true;
                break;
            }
            if (used == 0) break;
        }
        available_.resize(available_.size() - body.size);
    }

    void Dispatch(const kovax::server::Extension& extension);
    void StartCall(const kovax::server::Extension& extension, bool upload);
    void Waited(const kovax::server::Extension& extension, bool upload, bool run);
    void WaitGone();
    bool PeerClosed() {
        char byte;
        const ssize_t got = ::recv(Socket().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // --- Answers ---

    void SendError(unsigned status, bool lingerIfBody, std::string_view lines = {}) {
        status_ = status;
        if (hasBody_ && lingerIfBody) keepAlive_ = false;
        if (!parser_ || !parser_->is_header_done()) keepAlive_ = false;
        std::string body = ErrorBody(status);
        std::string head = Head(status, {},
                                "Content-Type: text/html; charset=Shift_JIS\r\nCache-Control: no-store\r\n" +
                                    std::string(lines),
                                body.size(), false);
        bytes_ = body.size();
        WriteFinal(std::move(head), head_ ? std::string() : std::move(body), {});
    }

    void SendPage(unsigned status, std::string body, std::string_view lines) {
        status_ = status;
        std::string head = Head(status, {}, "Content-Type: text/html; charset=Shift_JIS\r\n" + std::string(lines),
                                body.size(), false);
        bytes_ = body.size();
        WriteFinal(std::move(head), head_ ? std::string() : std::move(body), {});
    }

    void SendRedirect(unsigned status, std::string_view location, std::string_view lines) {
        status_ = status;
        WriteFinal(Head(status, {}, "Location: " + std::string(location) + "\r\n" + std::string(lines), 0, false), {},
                   {});
    }

  public:
    // The last write of a response; then the next request, or the close.
    void WriteFinal(std::string head, std::string body, std::string tail) {
        finalHead_ = std::move(head);
        finalBody_ = std::move(body);
        finalTail_ = std::move(tail);
        if constexpr (kTls) {
            finalHead_ += finalBody_;
            finalHead_ += finalTail_;
            finalBody_.clear();
            finalTail_.clear();
        }
        const std::array<asio::const_buffer, 3> buffers{asio::buffer(finalHead_), asio::buffer(finalBody_),
                                                         asio::buffer(finalTail_)};
        Socket().expires_after(std::chrono::seconds(server_.config.idleSeconds));
        asio::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, size_t) {
            self->finalHead_.clear();
            self->finalBody_.clear();
            self->finalTail_.clear();
            if (ec) {
                self->keepAlive_ = false;
                self->LogRequest();
                return self->Close();
            }
            self->ResponseDone();
        });
    }

    void ServeLocal(const std::string& url);

  private:
    void LogRequest() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        server_.accessLog.Write({client_, user_, method_, target_, status_, bytes_, ms});
    }

    void ResponseDone() {
        LogRequest();
        // A body the request did not finish sending would be read as the next request.
        const bool bodyLeft = hasBody_ && (!parser_->is_done() || bodyFailed_);
        if (!keepAlive_ || server_.stopping) {
            return bodyLeft && !bodyFailed_ ? LingerClose() : Close();
        }
        if (bodyLeft) return bodyFailed_ ? Close() : LingerClose();
        parser_.reset();
        Wait();
    }

    Server::Impl& server_;
    Stream stream_;
    const std::string peer_;  // the connection's other end
    std::string client_;      // the request's client (see ClientOfRequest)
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    bool idle_ = false;

    // The request being served.
    Clock::time_point start_;
    std::string method_;
    std::string target_;
    std::string path_;
    std::string query_;
    std::string user_;
    unsigned version_ = 11;
    bool head_ = false;
    bool keepAlive_ = false;
    bool hasBody_ = false;
    bool chunkedBody_ = false;
    bool bodyFailed_ = false;
    bool bodyTimedOut_ = false;
    bool upload_ = false;         // holds one of the server's upload calls
    // The call waits in its user's queue under this id (0: it does not).
    uint64_t waitId_ = 0;
    std::optional<asio::steady_timer> waitTimer_;
    uint64_t bodyReceived_ = 0;  // body bytes read so far
    bool bodyStarted_ = false;
    Clock::time_point bodyStart_;
    uint64_t contentLength_ = 0;
    std::vector<unsigned char> available_;
    unsigned status_ = 0;
    uint64_t bytes_ = 0;
    std::string loginBody_;
    std::string continueSent_;

    // Writing.
    std::string pendingHead_;
    size_t pendingHeadSent_ = 0;
    bool nonBlocking_ = false;
    std::optional<asio::steady_timer> writeTimer_;
    std::string finalHead_;
    std::string finalBody_;
    std::string finalTail_;
    FileParts fileParts_;
    size_t nextPart_ = 0;
    int fileFd_ = -1;  // the part being sent
    uint64_t fileOffset_ = 0;
    uint64_t fileRemaining_ = 0;
    std::vector<char> fileBuffer_;
    Clock::time_point lingerUntil_;
    size_t lingerBytes_ = 0;
};

// One extension call, on a worker: the request block the extension sees and
// the response it is building. Its address is the block's `connection`.
template <class Stream>
class ExtensionCall {
public:
    // `release` gives back the call's user and upload slots.
    ExtensionCall(std::shared_ptr<Session<Stream>> session, std::function<void()> release)
        : session_(std::move(session)), release_(std::move(release)) {}
    ~ExtensionCall() { Release(); }

    void Run(const Extension& extension) {
        // HEAD runs the extension as GET does, so both report one length;
        // the body is counted, not sent.
        static const std::string kGet = "GET";
        Call(extension, session_->IsHead() ? kGet : session_->Method(), session_->Query(), true);
        // Before the answer goes: the client's next request may come at once.
        Release();
        Finish();
    }

private:
    static ExtensionCall& Of(void* connection) { return *static_cast<ExtensionCall*>(connection); }

    void Release() {
        if (auto release = std::exchange(release_, nullptr)) release();
    }

    void Call(const Extension& extension, const std::string& method, const std::string& query, bool withBody) {
        KovaxRequestBlock block{};
        block.size = sizeof block;
        block.connection = this;
        block.statusCode = 200;
        block.method = method.c_str();
        block.queryString = query.c_str();
        block.remoteUser = session_->User().c_str();
        if (withBody) {
            block.totalBytes = uint32_t(session_->ContentLength());
            block.availableBytes = uint32_t(session_->Available().size());
            block.data = session_->Available().data();
        }
        block.readClient = withBody ? &ReadClient : &NoBody;
        block.writeClient = &WriteClient;
        block.sendResponseHeader = &SendResponseHeader;
        block.sendRedirect = &SendRedirect;
        block.sendUrl = &SendUrl;
        block.sendFile = &SendFile;
        try {
            extension.proc(&block);
        } catch (...) {
            // An extension that lets an exception out has failed; what it sent stands.
        }
    }

    static int ReadClient(void* connection, void* buffer, uint32_t* size) {
        ExtensionCall& call = Of(connection);
        *size = uint32_t(call.session_->ReadBody(buffer, *size));
        return 1;
    }
    static int NoBody(void*, void*, uint32_t* size) {
        *size = 0;
        return 1;
    }

    static int WriteClient(void* connection, const void* buffer, uint32_t* size) {
        ExtensionCall& call = Of(connection);
        if (!call.responded_ || call.redirect_ || call.failed_ || !call.files_.empty()) {
            *size = 0;
            return 0;
        }
        call.bodyBytes_ += *size;
        if (!call.session_->IsHead()) {
            call.body_.append(static_cast<const char*>(buffer), *size);
            if (call.body_.size() >= kIoChunk && !call.Flush()) {
                *size = 0;
                return 0;
            }
        }
        return 1;
    }

    static int SendResponseHeader(void* connection, const char* statusText, const char* headers) {
        ExtensionCall& call = Of(connection);
        std::string reason;
        const auto status = ParseStatusText(statusText ? statusText : "", reason);
        if (call.responded_ || !status || *status < 200) return 0;
        call.status_ = *status;
        call.reason_ = std::move(reason);
        call.lines_ = SanitizeHeaderBlock(headers ? headers : "") + "Cache-Control: no-store\r\n";
        call.responded_ = true;
        return 1;
    }

    static int SendRedirect(void* connection, const char* url) {
        ExtensionCall& call = Of(connection);
        const std::string_view target = url ? url : "";
        if (call.responded_ || target.empty() || !bridge::IsSafeFieldValue(target)) return 0;
        call.status_ = 302;
        call.lines_ = "Location: " + LocationValue(target) + "\r\nCache-Control: no-store\r\n";
        call.responded_ = call.redirect_ = true;
        return 1;
    }

    // Body bytes from a file, sent by the I/O thread once the call has ended:
    // no copy passes through here, and the worker is free sooner. Only while
    // nothing of the body has gone out, so the length is known.
    static int SendFile(void* connection, int fd, uint64_t offset, uint64_t length) {
        ExtensionCall& call = Of(connection);
        if (!call.responded_ || call.redirect_ || call.failed_ || call.headSent_ ||
            call.files_.size() >= KOVAX_MAX_SEND_FILES) {
            return 0;
        }
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset > uint64_t(st.st_size) ||
            length > uint64_t(st.st_size) - offset) {
            return 0;
        }
        // A HEAD request keeps only the count; the part stays as a marker.
        FileDescriptor copy(call.session_->IsHead() ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!call.session_->IsHead() && !copy.Valid()) return 0;
        call.files_.push_back({std::move(copy), offset, length});
        call.bodyBytes_ += length;
        return 1;
    }

    // The answer is what the host serves at `url`: another extension runs
    // here and now; a file is served once this call has ended.
    static int SendUrl(void* connection, const char* url) {
        ExtensionCall& call = Of(connection);
        const std::string_view target = url ? url : "";
        if (call.responded_ || !target.starts_with('/') || !bridge::IsSafeFieldValue(target) ||
            call.depth_ >= kMaxInternalDepth) {
            return 0;
        }
        const std::string_view path = target.substr(0, target.find('?'));
        if (const Extension* other = call.session_->server().extensions.Find(path)) {
            const std::string query(target.size() > path.size() ? target.substr(path.size() + 1) : "");
            ++call.depth_;
            call.Call(*other, "GET", query, false);
            --call.depth_;
            return call.responded_ ? 1 : 0;
        }
        call.localUrl_ = std::string(target);
        call.responded_ = call.redirect_ = true;
        return 1;
    }

    // Sends what has gathered: the head first when it has not gone yet.
    bool Flush() {
        if (failed_) return false;
        std::string head;
        if (!headSent_) {
            // More is coming, so the length is not known: chunks, or for an
            // HTTP/1.0 client the end of the connection.
            chunked_ = session_->Version() >= 11;
            close_ = !chunked_;
            head = session_->Head(status_, reason_, lines_, std::nullopt, chunked_, close_);
            headSent_ = true;
        }
        std::string prefix, suffix;
        if (chunked_ && !body_.empty()) {
            char size[24];
            std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
            prefix = size;
            suffix = "\r\n";
        }
        head += prefix;
        const bool ok = session_->WriteBlocking({asio::buffer(head), asio::buffer(body_), asio::buffer(suffix)});
        body_.clear();
        if (!ok) failed_ = true;
        return ok;
    }

    void Finish() {
        if (!localUrl_.empty()) return session_->ServeLocalFromWorker(localUrl_);
        if (failed_) {
            return session_->FinishFromWorker(status_, {}, {}, {}, true, bodyBytes_);
        }
        if (!responded_) {
            // The extension answered nothing at all.
            status_ = 500;
            reason_.clear();
            lines_ = "Content-Type: text/html; charset=Shift_JIS\r\nCache-Control: no-store\r\n";
            body_ = ErrorBody(500);
            bodyBytes_ = body_.size();
            if (session_->IsHead()) body_.clear();
            responded_ = true;
        }
        std::string head, tail;
        if (!files_.empty() && !session_->IsHead()) {
            head = session_->Head(status_, reason_, lines_, bodyBytes_, false) + body_;
            return session_->FinishWithFilesFromWorker(status_, std::move(head), std::move(files_), body_.size());
        }
        if (!headSent_) {
            head = session_->Head(status_, reason_, lines_, redirect_ ? 0 : bodyBytes_, false);
        } else if (chunked_) {
            if (!body_.empty()) {
                char size[24];
                std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
                head = size;
                tail = "\r\n";
            }
            tail += "0\r\n\r\n";
        }
        session_->FinishFromWorker(status_, std::move(head), std::move(body_), std::move(tail), close_, bodyBytes_);
    }

    std::shared_ptr<Session<Stream>> session_;
    std::function<void()> release_;
    bool responded_ = false;  // a header, a redirect or a local URL was given
    bool redirect_ = false;   // ... and it was a redirect or a local URL: no body
    bool headSent_ = false;
    bool chunked_ = false;
    bool close_ = false;
    bool failed_ = false;
    int depth_ = 0;
    unsigned status_ = 200;
    std::string reason_;
    std::string lines_;
    std::string body_;
    uint64_t bodyBytes_ = 0;
    std::string localUrl_;
    FileParts files_;  // the rest of the body, after body_
};

template <class Stream>
void Session<Stream>::Dispatch(const kovax::server::Extension& extension) {
    TakeAvailable();
    // The upload slot goes with the call.
    const bool upload = std::exchange(upload_, false);
    auto self = this->shared_from_this();
    const auto admission = server_.AdmitUserCall(
        user_,
        [self, &extension, upload](bool run) {
            asio::post(self->stream_.get_executor(), [self, &extension, upload, run] { self->Waited(extension, upload, run); });
        },
        waitId_);
    if (admission == Server::Impl::Admission::kRun) return StartCall(extension, upload);
    if (admission == Server::Impl::Admission::kFull) {
        if (upload) --server_.uploadCalls;
        return SendError(503, true, "Retry-After: 5\r\n");
    }
    // Waiting holds no worker; it ends when the call's turn comes, the client
    // goes away, or the keep-alive time (IDLE_TIMEOUT) is over.
    waitTimer_.emplace(stream_.get_executor());
    waitTimer_->expires_after(std::chrono::seconds(server_.config.idleSeconds));
    waitTimer_->async_wait([self, upload, id = waitId_](beast::error_code ec) {
        if (ec || self->waitId_ != id || !self->server_.CancelUserCall(self->user_, id)) return;
        self->waitId_ = 0;
        if (upload) --self->server_.uploadCalls;
        self->SendError(503, true, "Retry-After: 5\r\n");
    });
    Socket().socket().async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
        if (!ec) self->WaitGone();
    });
}

// The client sent something, or went, while its call waited.
template <class Stream>
void Session<Stream>::WaitGone() {
    if (waitId_ == 0 || !PeerClosed() || !server_.CancelUserCall(user_, waitId_)) return;
    waitId_ = 0;
    waitTimer_.reset();
    ReleaseUpload();
    Close();
}

// A waiting call's turn came (`run`), or shutdown dropped it.
template <class Stream>
void Session<Stream>::Waited(const kovax::server::Extension& extension, bool upload, bool run) {
    waitId_ = 0;
    waitTimer_.reset();
    if (!run) {
        if (upload) --server_.uploadCalls;
        keepAlive_ = false;
        return SendError(503, false, "Retry-After: 5\r\n");
    }
    if (!Socket().socket().is_open() || PeerClosed()) {
        if (upload) --server_.uploadCalls;
        server_.EndUserCall(user_);
        return Close();
    }
    StartCall(extension, upload);
}

// The call holds one of its user's places; it gives it back, and the upload
// slot, once the extension has returned, on every path.
template <class Stream>
void Session<Stream>::StartCall(const kovax::server::Extension& extension, bool upload) {
    auto self = this->shared_from_this();
    auto release = [self, upload] {
        if (upload) --self->server_.uploadCalls;
        self->server_.EndUserCall(self->user_);
    };
    const bool posted = server_.workers->TryPost([self, &extension, release] {
        ExtensionCall<Stream> call(self, release);
        call.Run(extension);
    });
    if (!posted) {
        release();
        SendError(503, true, "Retry-After: 5\r\n");
    }
}

// A local URL an extension answered with: a page of the host, served as the
// response to the extension's request (never cached, no validators asked).
template <class Stream>
void Session<Stream>::ServeLocal(const std::string& url) {
    const std::string path = url.substr(0, url.find('?'));
    std::optional<std::string> relative;
    if (path.starts_with("/static/")) {
        relative = ResolveUrlPath(std::string_view(path).substr(std::strlen("/static/")));
        FileDescriptor root(relative && server_.htmlRootFd >= 0 ? OpenBeneath(server_.htmlRootFd, "static") : -1);
        if (root.Valid()) return ServeFile(root.Get(), *relative, true, false, path.ends_with('/'));
    } else if (path == "/home" || path.starts_with("/home/")) {
        relative = ResolveUrlPath(std::string_view(path).substr(std::strlen("/home")));
        FileDescriptor home(relative && server_.htmlRootFd >= 0 ? OpenBeneath(server_.htmlRootFd, "USER/" + HexName(user_))
                                                         : -1);
        if (home.Valid()) return ServeFile(home.Get(), *relative, true, false, path.ends_with('/'));
    }
    SendError(404, true);
}

}  // namespace

void Server::Impl::Accept() {
    auto& context = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor->async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (!ec) {
            beast::error_code ignored;
            const auto endpoint = socket.remote_endpoint(ignored);
            if (connections >= config.maxConnections) {
                socket.close(ignored);
            } else {
                socket.set_option(tcp::no_delay(true), ignored);
                std::string client = endpoint.address().to_string();
                auto executor = socket.get_executor();
                if (tls) {
                    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
                    auto session = std::make_shared<Session<TlsStream>>(
                        *this, TlsStream(beast::tcp_stream(std::move(socket)), *tls), std::move(client));
                    asio::post(executor, [session] { session->Start(); });
                } else {
                    auto session = std::make_shared<Session<beast::tcp_stream>>(
                        *this, beast::tcp_stream(std::move(socket)), std::move(client));
                    asio::post(executor, [session] { session->Start(); });
                }
            }
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
            // Out of descriptors: give closing connections a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Accept();
    });
}

void Server::Impl::BeginShutdown() {
    if (stopping.exchange(true)) return;
    Log("stopping: no new connections; running requests may take " + std::to_string(config.shutdownSeconds) + " s");
    beast::error_code ec;
    acceptor->close(ec);
    ForEachSession([](const std::shared_ptr<SessionBase>& session) { session->CloseIfIdle(); });
    DropWaitingCalls();
    shutdownDeadline = Clock::now() + std::chrono::seconds(config.shutdownSeconds);
    shutdownTimer = std::make_unique<asio::steady_timer>(*contexts[0]);
    CheckShutdown();
}

void Server::Impl::CheckShutdown() {
    const bool idle = connections == 0 && workers->Pending() == 0 && UserWaiting() == 0;
    const auto now = Clock::now();
    if (idle || now >= shutdownDeadline + std::chrono::seconds(2)) {
        if (!idle) forced = true;
        guards.clear();
        for (auto& context : contexts) context->stop();
        return;
    }
    if (now >= shutdownDeadline && !forced) {
        // Time is up: cut the connections off, which ends the extensions'
        // reads and writes, so they return and clean up.
        forced = true;
        ForEachSession([](const std::shared_ptr<SessionBase>& session) { session->ForceClose(); });
    }
    // Sessions waiting for their next request close themselves.
    ForEachSession([](const std::shared_ptr<SessionBase>& session) { session->CloseIfIdle(); });
    shutdownTimer->expires_after(std::chrono::milliseconds(20));
    shutdownTimer->async_wait([this](beast::error_code ec) {
        if (!ec) CheckShutdown();
    });
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() = default;

uint16_t Server::Port() const { return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0; }

bool Server::Start(std::string& error) {
    Impl& s = *impl_;
    const ServerConfig& c = s.config;
    if (!s.accessLog.Open(c.accessLog)) {
        error = "cannot open the access log " + c.accessLog + ": " + std::strerror(errno);
        return false;
    }
    if (!LoadOrCreateSessionKey(c.configDirectory, s.sessionKey, error)) return false;
    const std::string passwd = JoinPath(c.configDirectory, "passwd");
    struct stat st {};
    if (::stat(passwd.c_str(), &st) != 0) {
        Log("warning: " + passwd + " does not exist; nobody can log in");
    } else if ((st.st_mode & 077) != 0) {
        Log("warning: " + passwd + " is readable by others; it should have mode 0600");
    }
    s.passwords = std::make_unique<PasswordFile>(passwd);
    s.cutoffs = std::make_unique<SessionCutoffs>(JoinPath(c.configDirectory, std::string(kLogoutsFileName)));
    s.htmlPath = ReadIniValue(JoinPath(c.configDirectory, "KOVAX.INI"), "PROGRAM", "HTMLPATH");
    if (!s.htmlPath.empty()) {
        s.htmlRootFd = ::open(s.htmlPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (s.htmlRootFd < 0) Log("warning: HTMLPATH \"" + s.htmlPath + "\" is not a directory; no pages are served");

    // The extensions find the installation where the host does.
    ::setenv("KOVAX_CONFIG_DIR", c.configDirectory.c_str(), 1);
    s.extensions.Load(c.extensionDirectory, Log);

    if (c.Tls()) {
        try {
            s.tls.emplace(ssl::context::tls_server);
            s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                               ssl::context::single_dh_use);
            s.tls->use_certificate_chain_file(c.tlsCertificate);
            s.tls->use_private_key_file(c.tlsKey, ssl::context::pem);
        } catch (const std::exception& e) {
            error = "TLS certificate " + c.tlsCertificate + " or key " + c.tlsKey + ": " + e.what();
            return false;
        }
    }

    for (int i = 0; i < c.ioThreads; ++i) {
        s.contexts.push_back(std::make_unique<asio::io_context>(1));
        s.guards.push_back(asio::make_work_guard(*s.contexts.back()));
    }
    s.workers = std::make_unique<WorkerPool>(c.workerThreads, size_t(c.workerQueue));
    s.loginWorkers = std::make_unique<WorkerPool>(c.loginThreads, size_t(c.workerQueue));
    try {
        const auto address = asio::ip::make_address(c.listenAddress);
        s.acceptor = std::make_unique<tcp::acceptor>(*s.contexts[0]);
        const tcp::endpoint endpoint(address, c.listenPort);
        s.acceptor->open(endpoint.protocol());
        s.acceptor->set_option(asio::socket_base::reuse_address(true));
        s.acceptor->bind(endpoint);
        s.acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        error = "cannot listen on " + c.listenAddress + ":" + std::to_string(c.listenPort) + ": " + e.what();
        return false;
    }
    // Taken before the start is announced: a SIGTERM from then on stops the
    // server in order.
    s.signals = std::make_unique<asio::signal_set>(*s.contexts[0], SIGTERM, SIGINT);
    const std::string host = c.listenAddress.find(':') != std::string::npos ? "[" + c.listenAddress + "]"
                                                                            : c.listenAddress;
    s.scheme = c.Tls() ? "https" : "http";
    s.port = Port();
    s.origins = c.origins;
    if (s.origins.empty()) {
        s.wildcardListen = s.acceptor->local_endpoint().address().is_unspecified();
        if (!s.wildcardListen) s.origins.push_back(Origin{s.scheme, ToLower(host), s.port}.Text());
        // "localhost" names the loopback address a browser on this machine reaches.
        if (s.acceptor->local_endpoint().address().is_loopback()) {
            s.origins.push_back(Origin{s.scheme, "localhost", s.port}.Text());
        }
    }
    Log(std::string("listening on ") + (c.Tls() ? "https" : "http") + "://" + host + ":" + std::to_string(Port()) +
        "/");
    return true;
}

bool Server::Run() {
    Impl& s = *impl_;
    s.signals->async_wait([&s](beast::error_code ec, int) {
        if (!ec) s.BeginShutdown();
    });
    s.Accept();
    std::vector<std::thread> threads;
    for (size_t i = 1; i < s.contexts.size(); ++i) {
        threads.emplace_back([&s, i] { s.contexts[i]->run(); });
    }
    s.contexts[0]->run();
    for (auto& thread : threads) thread.join();
    // Before a forced stop leaves without destructors.
    s.accessLog.Flush();
    return !s.forced;
}

}  // namespace kovax::server
