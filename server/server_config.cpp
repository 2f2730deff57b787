/*
 * Reads the [SERVER] section of KOVAX.INI in the configuration directory into a ServerConfig. Each
 * accepted key is a Key row that pairs its name with a parser writing into the config and a phrase
 * saying what it expects. LoadServerConfig finds the row for each entry and applies it, stopping
 * at the first unknown key or bad value with the file and line in the error. Shared parsers check
 * whole numbers, byte counts with binary suffixes, listen addresses, and lists separated by commas
 * or blanks. TLS certificate and key must be set together.
 */
#include "server/server_config.h"

#include <arpa/inet.h>
#include <charconv>
#include <functional>
#include <vector>

#include "common/config.h"
#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "server/http_util.h"

namespace kovax::server {

namespace {

// from_chars must consume the whole text, so empty text, blanks or trailing characters fail. The
// range is checked before out is touched.
bool ParseInteger(std::string_view text, int64_t low, int64_t high, int64_t& out) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

// A byte count: digits with an optional K, M or G (binary multiples).
bool ParseSize(std::string_view text, uint64_t low, uint64_t high, uint64_t& out) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (ToLowerAscii(text.back())) {
        case 'k': scale = 1ull << 10; break;
        case 'm': scale = 1ull << 20; break;
        case 'g': scale = 1ull << 30; break;
        default: break;
        }
        // A lone suffix such as "K" leaves empty text, which ParseInteger refuses.
        if (scale != 1) text.remove_suffix(1);
    }
    int64_t value = 0;
    // Dividing the bound by the scale keeps the multiplication from overflowing. For BODY_LIMIT,
    // "4G" gives a bound of 3 and fails, while "3G" gives 3221225472. The low bound is checked
    // only after scaling.
    if (!ParseInteger(text, 0, int64_t(high / scale), value)) return false;
    out = uint64_t(value) * scale;
    return out >= low && out <= high;
}

// "host:port", "[v6]:port" or a bare port.
bool ParseListen(std::string_view text, std::string& address, uint16_t& port) {
    std::string_view host;
    std::string_view portText = text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The bracketed form must be followed directly by a colon and a port, as in [::1]:8080.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return false;  // a v6 address needs brackets
    }
    int64_t value = 0;
    if (!ParseInteger(portText, 0, 65535, value)) return false;
    // A bare port, or an empty host, leaves the address as it was; port 0 is accepted.
    if (!host.empty()) address = std::string(host);
    port = uint16_t(value);
    return true;
}

// The items of a list separated by commas or blanks.
std::vector<std::string> Items(std::string_view rest) {
    std::vector<std::string> items;
    // Runs of separators yield no empty items: "a,, b" gives a and b.
    while (!(rest = TrimLeft(rest)).empty()) {
        size_t end = 0;
        while (end < rest.size() && rest[end] != ',' && !IsSpace(rest[end])) ++end;
        if (end > 0) items.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return items;
}

// One [SERVER] key: apply parses the text and stores it, and returning false makes the load fail
// with expected in the message.
struct Key {
    const char* name;
    const char* expected;  // said in the error message
    std::function<bool(const std::string&, ServerConfig&)> apply;
};

std::function<bool(const std::string&, ServerConfig&)> IntKey(int ServerConfig::*field, int low, int high) {
    return [field, low, high](const std::string& value, ServerConfig& c) {
        int64_t v = 0;
        // The range is checked on the 64-bit value before it is narrowed to int, so the cast
        // always fits.
        if (!ParseInteger(value, low, high, v)) return false;
        c.*field = int(v);
        return true;
    };
}

std::function<bool(const std::string&, ServerConfig&)> PathKey(std::string ServerConfig::*field) {
    return [field](const std::string& value, ServerConfig& c) {
        // An empty value is refused; any other text is stored as given, including for USER.
        if (value.empty()) return false;
        c.*field = value;
        return true;
    };
}

const std::vector<Key>& Keys() {
    // Built once on first use. The names are all distinct, so each entry matches at most one row.
    static const std::vector<Key> keys = {
        {"LISTEN", "address:port, e.g. 127.0.0.1:8080 or [::1]:8080",
         [](const std::string& v, ServerConfig& c) { return ParseListen(v, c.listenAddress, c.listenPort); }},
        {"IO_THREADS", "a whole number from 1 to 64", IntKey(&ServerConfig::ioThreads, 1, 64)},
        {"WORKER_THREADS", "a whole number from 1 to 256", IntKey(&ServerConfig::workerThreads, 1, 256)},
        {"WORKER_QUEUE", "a whole number from 1 to 100000", IntKey(&ServerConfig::workerQueue, 1, 100000)},
        {"BODY_LIMIT", "a byte count up to 4G-1 (suffix K, M or G allowed)",
         [](const std::string& v, ServerConfig& c) { return ParseSize(v, 0, 0xFFFFFFFFull, c.bodyLimit); }},
        {"BODY_BUFFER", "a byte count up to 1M (suffix K or M allowed)",
         [](const std::string& v, ServerConfig& c) { return ParseSize(v, 0, 1 << 20, c.bodyBuffer); }},
        {"BODY_MIN_RATE", "bytes a second, up to 100M (suffix K or M allowed)",
         [](const std::string& v, ServerConfig& c) { return ParseSize(v, 1, 100ull << 20, c.bodyMinRate); }},
        {"BODY_GRACE", "seconds from 1 to 600", IntKey(&ServerConfig::bodyGraceSeconds, 1, 600)},
        {"BODY_TIMEOUT", "seconds from 1 to 86400", IntKey(&ServerConfig::bodySeconds, 1, 86400)},
        {"UPLOAD_WORKERS", "a whole number from 0 to 256", IntKey(&ServerConfig::uploadWorkers, 0, 256)},
        {"USER_CALLS", "a whole number from 0 to 256", IntKey(&ServerConfig::userCalls, 0, 256)},
        {"USER_QUEUE", "a whole number from 1 to 100000", IntKey(&ServerConfig::userQueue, 1, 100000)},
        {"LOGIN_THREADS", "a whole number from 1 to 64", IntKey(&ServerConfig::loginThreads, 1, 64)},
        {"LOGIN_ADDRESS_FAILURES", "a whole number from 1 to 1000000",
         IntKey(&ServerConfig::loginAddressFailures, 1, 1000000)},
        {"ORIGIN", "origins like https://mail.example.jp, separated by commas or blanks",
         [](const std::string& v, ServerConfig& c) {
             // Clearing first makes a later ORIGIN line replace an earlier one. One malformed item
             // fails the whole key, and an empty list is refused.
             c.origins.clear();
             for (const std::string& item : Items(v)) {
                 auto origin = NormaliseOrigin(item);
                 if (!origin) return false;
                 c.origins.push_back(std::move(*origin));
             }
             return !c.origins.empty();
         }},
        {"USER", "a system user name", PathKey(&ServerConfig::runAsUser)},
        {"HEADER_LIMIT", "a byte count from 1K to 1M (suffix K or M allowed)",
         [](const std::string& v, ServerConfig& c) {
             uint64_t size = 0;
             if (!ParseSize(v, 1024, 1 << 20, size)) return false;
             // The range of 1K to 1M makes the narrowing to 32 bits lossless.
             c.headerLimit = uint32_t(size);
             return true;
         }},
        {"IDLE_TIMEOUT", "seconds from 1 to 3600", IntKey(&ServerConfig::idleSeconds, 1, 3600)},
        {"HEADER_TIMEOUT", "seconds from 1 to 600", IntKey(&ServerConfig::headerSeconds, 1, 600)},
        {"MAX_CONNECTIONS", "a whole number from 1 to 1000000", IntKey(&ServerConfig::maxConnections, 1, 1000000)},
        {"SESSION_HOURS", "hours from 1 to 8760", IntKey(&ServerConfig::sessionHours, 1, 8760)},
        {"SHUTDOWN_TIMEOUT", "seconds from 0 to 3600", IntKey(&ServerConfig::shutdownSeconds, 0, 3600)},
        {"EXTENSION_DIR", "a directory", PathKey(&ServerConfig::extensionDirectory)},
        {"TLS_CERTIFICATE", "a PEM file", PathKey(&ServerConfig::tlsCertificate)},
        {"TLS_KEY", "a PEM file", PathKey(&ServerConfig::tlsKey)},
        {"ACCESS_LOG", "a file", PathKey(&ServerConfig::accessLog)},
        {"TRUSTED_PROXIES", "IP addresses separated by commas or blanks",
         [](const std::string& v, ServerConfig& c) {
             c.trustedProxies.clear();
             for (std::string& address : Items(v)) {
                 // in6_addr is large enough for either family. The address is kept as text,
                 // exactly as written.
                 in6_addr scratch{};
                 if (::inet_pton(AF_INET, address.c_str(), &scratch) != 1 &&
                     ::inet_pton(AF_INET6, address.c_str(), &scratch) != 1) {
                     return false;
                 }
                 c.trustedProxies.push_back(std::move(address));
             }
             return !c.trustedProxies.empty();
         }},
        {"SECURE_COOKIE", "auto, yes or no",
         [](const std::string& v, ServerConfig& c) {
             using S = ServerConfig::SecureCookie;
             // Compared without regard to case, so "AUTO" and "Auto" work too.
             if (EqualsIgnoreCase(v, "auto")) c.secureCookie = S::kAuto;
             else if (EqualsIgnoreCase(v, "yes")) c.secureCookie = S::kYes;
             else if (EqualsIgnoreCase(v, "no")) c.secureCookie = S::kNo;
             else return false;
             return true;
         }},
    };
    return keys;
}

}  // namespace

bool LoadServerConfig(const std::string& configDirectory, const std::string& binaryDirectory,
                      ServerConfig& config, std::string& error) {
    config.configDirectory = configDirectory;
    // Set before the entries are applied, so an EXTENSION_DIR line overrides it; configDirectory
    // itself has no key.
    config.extensionDirectory = JoinPath(JoinPath(binaryDirectory, ".."), "lib");
    const std::string ini = JoinPath(configDirectory, "KOVAX.INI");
    std::vector<IniEntry> entries;
    ReadIniSection(ini, "SERVER", entries);
    for (const IniEntry& entry : entries) {
        // Every error names the INI path and the line of the entry that caused it.
        const std::string where = ini + " line " + std::to_string(entry.line) + ", [SERVER] ";
        const Key* key = nullptr;
        for (const Key& k : Keys()) {
            if (EqualsIgnoreCase(entry.key, k.name)) key = &k;
        }
        if (key == nullptr) {
            error = where + "unknown key \"" + entry.key + "\"";
            return false;
        }
        // A line with a key but no '=' fails with the same expected-value message as a bad value.
        if (!entry.hasEquals || !key->apply(entry.value, config)) {
            error = where + key->name + ": \"" + entry.value + "\" is not " + key->expected;
            return false;
        }
    }
    // Checked only after all entries, so the two keys may appear in either order.
    if (config.tlsCertificate.empty() != config.tlsKey.empty()) {
        error = ini + ", [SERVER] TLS_CERTIFICATE and TLS_KEY: set both or neither";
        return false;
    }
    return true;
}

}  // namespace kovax::server
