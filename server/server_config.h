#pragma once
// The web host's settings: section SERVER of KOVAX.INI in the configuration
// directory. Every bound the server applies is named here with its default.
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

    bool IsTrustedProxy(std::string_view address) const {
        for (const auto& proxy : trustedProxies) {
            if (proxy == address) return true;
        }
        return false;
    }
    bool Tls() const { return !tlsCertificate.empty(); }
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
