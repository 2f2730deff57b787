#pragma once
// The web host's settings: section SERVER of KOVAX.INI in the configuration
// directory. Every bound the server applies is named here with its default.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::server {

struct ServerConfig {
    std::string configDirectory;   // holds KOVAX.INI, passwd and session.key
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8080;    // 0: any free port (tests)
    int ioThreads = 2;
    int workerThreads = 8;         // extension calls and password checks
    int workerQueue = 256;         // waiting calls beyond the busy workers
    uint64_t bodyLimit = 25ull * 1024 * 1024;
    // Bodies up to this size are read whole before an extension call takes a
    // worker, so a client sending slowly holds a connection, never a worker.
    uint64_t bodyBuffer = 64 * 1024;
    // A body must arrive at this many bytes a second on average (after the
    // first bodyGraceSeconds), and whole within bodySeconds.
    uint64_t bodyMinRate = 4096;
    int bodyGraceSeconds = 10;
    int bodySeconds = 600;
    // Extension calls that stream a body larger than bodyBuffer at once; 0:
    // half the workers (at least one). The others get 503.
    int uploadWorkers = 0;
    // Extension calls of one user on workers at once; 0: half the workers (at
    // least one). Further calls of the user wait, without a worker, in their
    // user's queue of at most userQueue calls; past it they get 503.
    int userCalls = 0;
    int userQueue = 64;
    int loginThreads = 2;          // password checks, apart from the extension workers
    // Failed logins from one client address (any user names) within 15
    // minutes before that address must wait out the window.
    int loginAddressFailures = 100;
    uint32_t headerLimit = 16 * 1024;
    int idleSeconds = 60;          // keep-alive wait, and no progress in a body or response
    int headerSeconds = 10;        // from a request's first byte to the end of its header
    int maxConnections = 1024;
    int sessionHours = 12;
    int shutdownSeconds = 10;      // running requests finish within this after SIGTERM
    std::string extensionDirectory;
    std::string tlsCertificate;    // both set: HTTPS only
    std::string tlsKey;
    std::string accessLog;         // a file; empty: standard error
    // Proxies in front (addresses as text) whose X-Forwarded-For names the client.
    std::vector<std::string> trustedProxies;
    enum class SecureCookie { kAuto, kYes, kNo } secureCookie = SecureCookie::kAuto;
    // The origins ("https://mail.example.jp", "http://127.0.0.1:8080") whose
    // pages may send a POST, normalised by NormaliseOrigin; empty: what the
    // server listens on (see Server).
    std::vector<std::string> origins;
    // Started as root, kovaxd becomes this system user; without it, it refuses.
    std::string runAsUser;

    bool IsTrustedProxy(std::string_view address) const {
        for (const auto& proxy : trustedProxies) {
            if (proxy == address) return true;
        }
        return false;
    }
    bool Tls() const { return !tlsCertificate.empty(); }
    int UploadWorkers() const { return uploadWorkers > 0 ? uploadWorkers : std::max(1, workerThreads / 2); }
    int UserCalls() const { return userCalls > 0 ? userCalls : std::max(1, workerThreads / 2); }
    // Cookies carry Secure when served over TLS, or when the proxy in front does TLS.
    bool CookieSecure() const {
        return secureCookie == SecureCookie::kYes || (secureCookie == SecureCookie::kAuto && Tls());
    }
};

// Reads section SERVER of `configDirectory`/KOVAX.INI over the defaults; a
// missing file or section leaves them. `binaryDirectory` gives the default
// extension directory (its ../lib). False with `error` naming the key and line
// for an unknown key, a malformed value, or a TLS certificate without a key.
bool LoadServerConfig(const std::string& configDirectory, const std::string& binaryDirectory,
                      ServerConfig& config, std::string& error);

}  // namespace kovax::server
