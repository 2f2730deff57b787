#pragma once
// The pieces of HTTP the host writes itself: the headers every response
// carries, the checks on an extension's header block, file validators and
// byte ranges.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

namespace kovax::server {

// On every response: no script runs, nothing loads from elsewhere, no type
// sniffing, no referrer leaves the site. Each line ends CR LF.
extern const std::string_view kSecurityHeaders;

// `type` with "; charset=Shift_JIS" added when it is text/html without a
// charset: every page of the system is Shift-JIS, and a browser must not guess.
std::string WithCharset(std::string_view type);

// The extension's header block made safe to send: lines that are not
// "Name: value" with a token name and no control byte in the value are
// dropped, so are the framing headers the host sets itself (Content-Length,
// Transfer-Encoding, Connection, Keep-Alive) and any of the security headers;
// the content type gets its charset. Each kept line ends CR LF.
std::string SanitizeHeaderBlock(std::string_view block);

// The status code of a status text like "200 Ok"; nullopt when it does not
// start with three digits from 100 to 599. `reason` gets the rest, with
// control bytes removed.
std::optional<unsigned> ParseStatusText(std::string_view text, std::string& reason);

// An origin (RFC 6454): scheme, host and port of a page, the port always
// explicit. Only http and https; the host lower-cased, an IPv6 one in brackets.
struct Origin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    // "scheme://host:port".
    std::string Text() const { return scheme + "://" + host + ":" + std::to_string(port); }
};

// The origin of the absolute URL `url` (an Origin header, or the page a
// Referer names): nullopt for "null", another scheme, user information, an
// empty host or a malformed port.
std::optional<Origin> OriginOfUrl(std::string_view url);

// A configured origin ("https://mail.example.jp", an optional "/" after it)
// as Origin::Text; nullopt when it is anything more or less.
std::optional<std::string> NormaliseOrigin(std::string_view text);

// The host and port a Host header names, the port defaulting to `defaultPort`.
std::optional<Origin> OriginOfHost(std::string_view host, std::string_view scheme, uint16_t defaultPort);

// RFC 9110 date (IMF-fixdate) and its parser (the three formats it names).
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// A strong validator from the file's identity, size and modification time.
std::string MakeETag(const struct stat& st);

// True when the If-None-Match `header` lists `etag` (weakly compared) or is "*".
bool ETagMatches(std::string_view header, std::string_view etag);

struct ByteRange {
    enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
};
// One "bytes=" range of a file of `size` bytes; several ranges or a malformed
// header serve the whole file, as RFC 9110 allows.
ByteRange ParseRange(std::string_view header, uint64_t size);

// Media types by lower-cased file extension, from a mime.types text.
using MediaTypes = std::unordered_map<std::string, std::string>;
MediaTypes ParseMediaTypes(std::string_view text);
// /etc/mime.types, read once.
const MediaTypes& SystemMediaTypes();
// The type of the file `name`; application/octet-stream when unknown.
std::string MediaTypeFor(std::string_view name, const MediaTypes& types);

}  // namespace kovax::server
