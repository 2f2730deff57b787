/*
 * Makes and checks session cookie values that need no server state. MakeSessionValue joins the
 * base64url user, two decimal times and an HMAC over them plus the password hash, and
 * ParseSessionValue splits a value back into an unverified claim. VerifySessionValue then
 * recomputes the MAC from that claim and compares it. LoadOrCreateSessionKey supplies the shared
 * key.
 */
#include "server/session_cookie.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/file_descriptor.h"

namespace kovax::server {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kMacBytes = 32;
// Names longer than this never come from the passwd file.
constexpr size_t kMaxUserBytes = 256;

// Signs a newline-separated text that starts with a version tag, and returns the 32-byte SHA-256
// HMAC under `key`.
std::string Mac(std::string_view user, int64_t issuedMs, int64_t expiry, std::string_view passwordHash,
                std::string_view key) {
    // Lengths first, so no two (user, hash) pairs give the same signed text.
    std::string text = "kovax-session-2\n" + std::to_string(user.size()) + "\n" + std::string(user) + "\n" +
                       std::to_string(issuedMs) + "\n" + std::to_string(expiry) + "\n" +
                       std::to_string(passwordHash.size()) + "\n" + std::string(passwordHash);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// Inverts kAlphabet, so 'Q' gives 16 and '_' gives 63. Any other character, '=' padding included,
// gives -1 and makes decoding fail.
int AlphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

bool ReadKey(int fd, std::string& key) {
    // The buffer is one byte larger than a key, and the read must return exactly kSessionKeyBytes,
    // which a read that filled the whole buffer does not.
    char buffer[kSessionKeyBytes + 1];
    if (ReadFull(fd, buffer, sizeof buffer) != ssize_t(kSessionKeyBytes)) return false;
    key.assign(buffer, kSessionKeyBytes);
    return true;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    uint32_t bits = 0;
    int count = 0;
    for (const char ch : bytes) {
        // Takes six-bit groups from the top of the bits still counted, and the mask drops older
        // bits. For example, "A" (0x41) emits 16 ('Q') with 2 bits left, and the tail shifts those
        // up to 0x10, another 'Q', so the result is "QQ" with no padding.
        bits = (bits << 8) | static_cast<unsigned char>(ch);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    // One leftover character carries only 6 bits, less than a byte, so the encoder never produces
    // a length of 4k+1.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = AlphabetValue(c);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | uint32_t(value);
        count += 6;
        // For example, "QQ" gives bits 1040 with count 12. That emits (1040 >> 4) & 0xFF = 65
        // ('A') and leaves 4 zero bits, so it decodes. "QR" would leave 1 and is refused.
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    // Leftover bits must be zero, so every value has exactly one encoding.
    if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
    return out;
}

std::string MakeSessionValue(std::string_view user, int64_t issuedMs, int64_t expiry, std::string_view passwordHash,
                             std::string_view key) {
    return Base64UrlEncode(user) + "." + std::to_string(issuedMs) + "." + std::to_string(expiry) + "." +
           Base64UrlEncode(Mac(user, issuedMs, expiry, passwordHash, key));
}

namespace {

// A positive number written as std::to_string writes it: only those digits
// are signed, and "+5" or "05" would be another text for the same number.
bool ParseNumber(std::string_view text, int64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out > 0 &&
           std::to_string(out) == text;
}

}  // namespace

std::optional<SessionClaim> ParseSessionValue(std::string_view value) {
    // Only the first three dots are found, and the text after the third is not looked at here. A
    // value such as "QQ.5.9.x" claims user "A", issuedMs 5 and expiry 9.
    size_t dots[3];
    size_t from = 0;
    for (size_t& dot : dots) {
        dot = value.find('.', from);
        if (dot == std::string_view::npos) return std::nullopt;
        from = dot + 1;
    }
    SessionClaim claim;
    if (!ParseNumber(value.substr(dots[0] + 1, dots[1] - dots[0] - 1), claim.issuedMs) ||
        !ParseNumber(value.substr(dots[1] + 1, dots[2] - dots[1] - 1), claim.expiry)) {
        return std::nullopt;
    }
    auto user = Base64UrlDecode(value.substr(0, dots[0]));
    if (!user || user->empty() || user->size() > kMaxUserBytes) return std::nullopt;
    claim.user = std::move(*user);
    return claim;
}

bool VerifySessionValue(std::string_view value, const SessionClaim& claim, std::string_view passwordHash,
                        std::string_view key, int64_t now) {
    if (claim.expiry <= now) return false;
    const size_t last = value.rfind('.');
    if (last == std::string_view::npos) return false;
    const auto mac = Base64UrlDecode(value.substr(last + 1));
    // A MAC that does not decode to exactly 32 bytes fails here, so the comparison below reads 32
    // bytes from both strings.
    if (!mac || mac->size() != kMacBytes) return false;
    const std::string expected = Mac(claim.user, claim.issuedMs, claim.expiry, passwordHash, key);
    // CRYPTO_memcmp takes the same time whichever byte differs, so timing does not show how much
    // of a guessed MAC matched.
    return CRYPTO_memcmp(mac->data(), expected.data(), kMacBytes) == 0;
}

std::string_view FindCookie(std::string_view header, std::string_view name) {
    // Pairs are split on ';' and trimmed, and pairs without '=' are skipped. The first pair whose
    // name equals `name` wins, and one pair of surrounding quotes is removed. The result views
    // into `header`, and a present but empty value also returns empty.
    while (!header.empty()) {
        const size_t semicolon = header.find(';');
        std::string_view pair = Trim(header.substr(0, semicolon));
        header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos || Trim(pair.substr(0, equals)) != name) continue;
        std::string_view value = Trim(pair.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

bool LoadOrCreateSessionKey(const std::string& configDirectory, std::string& key, std::string& error) {
    const std::string path = JoinPath(configDirectory, "session.key");
    // Runs two rounds: when another process links its key first, this link fails with EEXIST and
    // the second round reads that key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // With O_NOFOLLOW a symbolic link at the key's path fails to open, and since its errno is
        // not ENOENT it ends in the error below.
        const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.Valid()) {
            const bool ok = ReadKey(in.Get(), key);
            if (!ok) error = path + ": not a key of " + std::to_string(kSessionKeyBytes) + " bytes";
            return ok;
        }
        if (errno != ENOENT) break;
        // Written under a temporary name and linked into place, so a process
        // starting at the same moment never reads half a key.
        std::string bytes(kSessionKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1) {
            error = "no random bytes for " + path;
            return false;
        }
        std::string temp = path + ".XXXXXX";
        const FileDescriptor out(::mkstemp(temp.data()));
        if (!out.Valid()) break;
        // The fsync comes before link, so the key's name never appears before its bytes are
        // written out.
        const bool written = ::fchmod(out.Get(), 0600) == 0 && WriteFull(out.Get(), bytes.data(), bytes.size()) &&
                             ::fsync(out.Get()) == 0;
        const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
        ::unlink(temp.c_str());
        if (linked) {
            key = std::move(bytes);
            return true;
        }
        // Only a lost race (EEXIST) retries; a failed write or any other link error ends with
        // errno's message.
        if (!written || errno != EEXIST) break;
    }
    error = path + ": " + std::strerror(errno);
    return false;
}

}  // namespace kovax::server
