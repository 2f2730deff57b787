#pragma once
// The login session, carried entirely by a signed cookie so that the server
// keeps no session state and several kovaxd processes on one data tree accept
// each other's sessions. The value is
//     base64url(user) "." issued "." expiry "." base64url(HMAC-SHA256(key, ...))
// (issued in milliseconds, expiry in seconds since the epoch) where the MAC
// also covers the user's stored password hash: changing a password ends every
// session of that user. A logout ends the sessions issued up to its moment
// (see SessionCutoffs).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovax::server {

inline constexpr std::string_view kSessionCookieName = "kovax_session";
inline constexpr size_t kSessionKeyBytes = 32;

// The cookie value for `user`, made at `issuedMs` (milliseconds since the
// epoch), until `expiry` (seconds since the epoch).
std::string MakeSessionValue(std::string_view user, int64_t issuedMs, int64_t expiry, std::string_view passwordHash,
                             std::string_view key);

struct SessionClaim {
    std::string user;
    int64_t issuedMs = 0;
    int64_t expiry = 0;
};

// The user and expiry a value claims, unverified; nullopt when malformed.
std::optional<SessionClaim> ParseSessionValue(std::string_view value);

// True when `value` carries a MAC made under `key` for `claim` (user, issue
// time and expiry) and
// `passwordHash`, and the expiry is after `now`.
bool VerifySessionValue(std::string_view value, const SessionClaim& claim, std::string_view passwordHash,
                        std::string_view key, int64_t now);

// The value of cookie `name` in a Cookie header; empty when absent.
std::string_view FindCookie(std::string_view header, std::string_view name);

// `configDirectory`/session.key: read it, or create it (mode 0600, random bytes)
// when it does not exist. Two processes starting at once end with one key.
// False with `error` when it cannot be read or created, or is not kSessionKeyBytes.
bool LoadOrCreateSessionKey(const std::string& configDirectory, std::string& key, std::string& error);

std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace kovax::server
