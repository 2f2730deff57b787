/*
 * Helpers for the HTTP host that parse and build header values. SanitizeHeaderBlock filters a
 * header block into CRLF lines, dropping malformed, unsafe or reserved fields and adding a charset
 * to HTML content types. The origin functions share ParseAuthority to turn URLs, origin strings
 * and Host values into a lowercased scheme, host and port for origin checks. The rest handles
 * status lines, HTTP dates, file ETags, single byte ranges and extension-to-media-type lookup from
 * a mime.types file.
 */
#include "server/http_util.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "bridge/header_block.h"
#include "platform/ascii_text.h"

namespace kovax::server {

const std::string_view kSecurityHeaders =
    // The folder page shows summaries and messages in frames of this host (summary
    // rows open their message in the frame named "message").
    "Content-Security-Policy: default-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "frame-src 'self'; form-action 'self'; frame-ancestors 'self'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    // Not "no-referrer": under it a browser sends "Origin: null" with every form
    // post, and the host's same-origin check would refuse its own pages' forms.
    "Referrer-Policy: same-origin\r\n";

namespace {

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating NUL, so without the '\0' check a NUL byte would pass as
    // a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Names a header block may not set: message framing and connection control, plus the three names
// kSecurityHeaders supplies.
bool IsReservedHeader(std::string_view name) {
    static constexpr std::string_view kReserved[] = {
        "content-length", "transfer-encoding", "connection", "keep-alive", "content-security-policy",
        "x-content-type-options", "referrer-policy", "upgrade", "trailer"};
    for (const auto reserved : kReserved) {
        if (EqualsIgnoreCase(name, reserved)) return true;
    }
    return false;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Only a text/html essence without any "charset" parameter gets one, e.g. " Text/HTML " becomes
// "Text/HTML; charset=Shift_JIS", while "text/plain" or "text/html; Charset=utf-8" come back only
// trimmed.
std::string WithCharset(std::string_view type) {
    const std::string_view trimmed = Trim(type);
    const std::string_view essence = Trim(trimmed.substr(0, trimmed.find(';')));
    if (!EqualsIgnoreCase(essence, "text/html") || ToLower(trimmed).find("charset") != std::string::npos) {
        return std::string(trimmed);
    }
    return std::string(trimmed) + "; charset=Shift_JIS";
}

// Lines may end in LF or CRLF and reading stops at the first empty line. Lines without a colon,
// with an empty or non-token name, an unsafe value or a reserved name are dropped silently, and
// repeated names pass through as given. Content-Type is written under its canonical spelling.
std::string SanitizeHeaderBlock(std::string_view block) {
    std::string out;
    while (!block.empty()) {
        size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the empty line ends the block
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string_view name = line.substr(0, colon);
        bool token = true;
        for (const char c : name) token = token && IsTokenChar(c);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (!token || !bridge::IsSafeFieldValue(value) || IsReservedHeader(name)) continue;
        if (EqualsIgnoreCase(name, "content-type")) {
            out += "Content-Type: " + WithCharset(value) + "\r\n";
        } else {
            out.append(name).append(": ").append(value).append("\r\n");
        }
    }
    return out;
}

namespace {

// "host[:port]" after the scheme; the host keeps an IPv6 literal's brackets.
std::optional<Origin> ParseAuthority(std::string_view authority, std::string_view scheme, uint16_t defaultPort) {
    // A userinfo part is refused outright.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host.size() > 255) return std::nullopt;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '\\' || c == '?' || c == '#') return std::nullopt;
    }
    Origin origin;
    origin.scheme = std::string(scheme);
    origin.host = ToLower(host);
    origin.port = defaultPort;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port.empty()) {
        unsigned value = 0;
        // At most five digits keeps the value below 100000, so it cannot overflow before the range
        // check.
        if (port.size() > 5) return std::nullopt;
        for (const char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        origin.port = uint16_t(value);
    }
    return origin;
}

// The scheme and its default port; empty for any scheme but http and https.
std::string_view SchemeOf(std::string_view& url, uint16_t& defaultPort) {
    // The match ignores case, but the returned scheme is the lowercase literal. At least one
    // character must follow "://". On a match the prefix is removed from `url`; otherwise `url`
    // and `defaultPort` stay unchanged.
    for (const auto& [scheme, port] : {std::pair<std::string_view, uint16_t>{"http", 80}, {"https", 443}}) {
        if (url.size() > scheme.size() + 3 && StartsWithIgnoreCase(url, scheme) &&
            url.substr(scheme.size(), 3) == "://") {
            url.remove_prefix(scheme.size() + 3);
            defaultPort = port;
            return scheme;
        }
    }
    return {};
}

}  // namespace

std::optional<Origin> OriginOfUrl(std::string_view url) {
    uint16_t defaultPort = 0;
    const std::string_view scheme = SchemeOf(url, defaultPort);
    if (scheme.empty()) return std::nullopt;
    return ParseAuthority(url.substr(0, url.find_first_of("/?#")), scheme, defaultPort);
}

std::optional<std::string> NormaliseOrigin(std::string_view text) {
    // A single trailing slash is tolerated, but any other path, query or fragment makes the text
    // invalid.
    if (text.ends_with('/')) text.remove_suffix(1);
    uint16_t defaultPort = 0;
    const std::string_view scheme = SchemeOf(text, defaultPort);
    if (scheme.empty() || text.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    auto origin = ParseAuthority(text, scheme, defaultPort);
    if (!origin) return std::nullopt;
    return origin->Text();
}

std::optional<Origin> OriginOfHost(std::string_view host, std::string_view scheme, uint16_t defaultPort) {
    // The scheme and default port come from the caller, since a Host value carries neither.
    return ParseAuthority(Trim(host), scheme, defaultPort);
}

std::optional<unsigned> ParseStatusText(std::string_view text, std::string& reason) {
    text = TrimLeft(text);
    if (text.size() < 3) return std::nullopt;
    unsigned code = 0;
    for (int i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        code = code * 10 + unsigned(text[i] - '0');
    }
    // The code must be exactly three digits in 100–599 and be followed by nothing or a space, so
    // "4040" and "099" fail. `reason` is only cleared on success.
    if (code < 100 || code > 599 || (text.size() > 3 && text[3] != ' ')) return std::nullopt;
    reason.clear();
    // Each character is tested on its own and unsafe ones are dropped, so "404 Not Found" gives
    // 404 and "Not Found".
    for (const char c : Trim(text.substr(3))) {
        if (bridge::IsSafeFieldValue(std::string_view(&c, 1))) reason += c;
    }
    return code;
}

std::string HttpDate(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    const std::string s(Trim(text));
    static constexpr const char* kFormats[] = {
        "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
        "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
        "%a %b %e %H:%M:%S %Y",       // asctime
    };
    // The formats are tried in order and one counts only if it consumes the whole string. timegm
    // reads the fields as UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" and its RFC 850 and asctime
    // forms give the same value.
    for (const char* format : kFormats) {
        std::tm tm{};
        const char* end = ::strptime(s.c_str(), format, &tm);
        if (end != nullptr && *end == '\0') return ::timegm(&tm);
    }
    return std::nullopt;
}

std::string MakeETag(const struct stat& st) {
    char buffer[96];
    // Inode, size and modification time in nanoseconds, in hex and quoted, so replacing, resizing
    // or touching the file changes the tag. At most 52 characters are written.
    std::snprintf(buffer, sizeof buffer, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                      static_cast<unsigned long long>(st.st_mtim.tv_nsec));
    return buffer;
}

// Comma-separated list: "*" matches any tag and a "W/" prefix is ignored, so weak and strong forms
// compare equal.
bool ETagMatches(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view tag = Trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        if (tag == "*") return true;
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == etag) return true;
    }
    return false;
}

ByteRange ParseRange(std::string_view header, uint64_t size) {
    header = Trim(header);
    if (!StartsWithIgnoreCase(header, "bytes=")) return {};
    const std::string_view rangeText = Trim(header.substr(6));
    // Multiple ranges are not supported and fall back to the default-constructed result, as does
    // any malformed header.
    if (rangeText.find(',') != std::string_view::npos) return {};
    const size_t dash = rangeText.find('-');
    if (dash == std::string_view::npos) return {};
    auto number = [](std::string_view digits, uint64_t& out) {
        // Up to 19 digits cannot overflow uint64_t.
        if (digits.empty() || digits.size() > 19) return false;
        out = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            out = out * 10 + uint64_t(c - '0');
        }
        return true;
    };
    const std::string_view firstText = Trim(rangeText.substr(0, dash));
    const std::string_view lastText = Trim(rangeText.substr(dash + 1));
    ByteRange range;
    range.kind = ByteRange::kPart;
    // With size 1000, "-200" gives 800–999 and "-5000" clamps to 0–999. "-0" or an empty file is
    // unsatisfiable.
    if (firstText.empty()) {  // the last n bytes
        uint64_t n = 0;
        if (!number(lastText, n)) return {};
        if (n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
        range.first = n >= size ? 0 : size - n;
        range.last = size - 1;
        return range;
    }
    if (!number(firstText, range.first)) return {};
    if (lastText.empty()) {
        // With size 1000, "500-" gives 500–999 and "500-2000" is clamped to 500–999 below, while
        // "1000-" is unsatisfiable. A last byte before the first makes the header invalid rather
        // than unsatisfiable.
        range.last = size == 0 ? 0 : size - 1;
    } else if (!number(lastText, range.last) || range.last < range.first) {
        return {};
    }
    if (range.first >= size) return {ByteRange::kUnsatisfiable};
    if (range.last >= size) range.last = size - 1;
    return range;
}

MediaTypes ParseMediaTypes(std::string_view text) {
    MediaTypes types;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // mime.types layout: '#' starts a comment, then a type followed by its extensions. A line
        // with only a type adds nothing.
        line = line.substr(0, line.find('#'));
        std::string type;
        while (!(line = TrimLeft(line)).empty()) {
            size_t word = 0;
            while (word < line.size() && !IsSpace(line[word])) ++word;
            if (type.empty()) {
                type = ToLower(line.substr(0, word));
            } else {
                // try_emplace keeps the first type listed for an extension.
                types.try_emplace(ToLower(line.substr(0, word)), type);
            }
            line.remove_prefix(word);
        }
    }
    return types;
}

const MediaTypes& SystemMediaTypes() {
    // Loaded once on first use. If the file is missing or unreadable the map is empty and every
    // lookup yields application/octet-stream.
    static const MediaTypes types = [] {
        std::ifstream in("/etc/mime.types", std::ios::binary);
        return ParseMediaTypes(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }();
    return types;
}

std::string MediaTypeFor(std::string_view name, const MediaTypes& types) {
    // Only the last path segment and its last dot count, so "a.b/archive.tar.gz" looks up "gz". A
    // name without a dot gets the fallback.
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const auto it = types.find(ToLower(name.substr(dot + 1)));
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

}  // namespace kovax::server
