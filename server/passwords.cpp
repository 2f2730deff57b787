/*
 * Hashes and checks passwords with libcrypt and caches the passwd file as a name-to-hash table.
 * Hash and Verify take the mutex and call Refresh, which looks at the file at most once a second
 * and rereads it only when its identity differs. Verify spends a hash comparison even on an
 * invalid or unknown name. The static SetUser, RemoveUser and Users work on a path directly,
 * without the cache; a PasswordFile picks up their writes when a later recheck sees a different
 * identity.
 */
#include "server/passwords.h"

#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/file_descriptor.h"
#include "server/credential_file.h"

namespace kovax::server {

namespace {

// How long a read of the passwd file is trusted before it is checked again.
constexpr std::chrono::milliseconds kRecheck{1000};

// Lines without a colon and lines starting with '#' are skipped. emplace keeps the first line of a
// repeated name, and the hash is everything after the first colon.
std::map<std::string, std::string, std::less<>> ParseUsers(const std::string& text) {
    std::map<std::string, std::string, std::less<>> users;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.empty() || line.front() == '#') continue;
        users.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
    return users;
}

}  // namespace

std::string MakePasswordHash(std::string_view password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A count of 0 asks for the method's default cost, and a null random source lets libcrypt
    // gather its own salt bytes.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
    crypt_data data{};
    const char* hash = crypt_r(std::string(password).c_str(), salt, &data);
    if (hash == nullptr || hash[0] == '*') return {};
    return hash;
}

bool CheckPassword(std::string_view password, const std::string& hash) {
    if (hash.empty()) return false;
    crypt_data data{};
    const char* result = crypt_r(std::string(password).c_str(), hash.c_str(), &data);
    // libcrypt marks failure with a string starting '*', which must not be compared as a hash.
    // Lengths are compared first so that CRYPTO_memcmp runs over equal spans, in time that does
    // not depend on where the bytes differ.
    if (result == nullptr || result[0] == '*') return false;
    const size_t length = std::strlen(result);
    return length == hash.size() && CRYPTO_memcmp(result, hash.data(), length) == 0;
}

bool IsValidUserName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (const char c : name) {
        // ':' is refused because it ends the name in a passwd line; bytes from 0x80 up pass.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ':') return false;
    }
    return true;
}

PasswordFile::PasswordFile(std::string path) : path_(std::move(path)) {}

void PasswordFile::Refresh() {
    const auto now = std::chrono::steady_clock::now();
    // A default checked_ means the file was never read, so the first call always reads it.
    if (checked_ != std::chrono::steady_clock::time_point{} && now - checked_ < kRecheck) return;
    checked_ = now;
    const FileIdentity identity = FileIdentity::Of(path_);
    // An unchanged identity with a non-negative size keeps the cached table; a negative size
    // leaves the table empty.
    if (identity == identity_ && identity.size >= 0) return;
    identity_ = identity;
    users_ = identity.size >= 0 ? ParseUsers(ReadCredentialFile(path_)) : decltype(users_){};
}

std::optional<std::string> PasswordFile::Hash(std::string_view user) {
    std::lock_guard lock(mutex_);
    Refresh();
    const auto it = users_.find(user);
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> PasswordFile::Verify(std::string_view user, std::string_view password) {
    // A hash of the same method and cost, so an unknown user takes as long.
    static const std::string dummy = MakePasswordHash("kovax-no-such-user");
    // An invalid name is never looked up, yet it still spends a check against the dummy hash.
    const std::optional<std::string> hash = IsValidUserName(user) ? Hash(user) : std::nullopt;
    const bool ok = CheckPassword(password, hash ? *hash : dummy);
    if (!hash || !ok) return std::nullopt;
    return hash;
}

namespace {

// Rewrites the passwd file without `user`'s line, adding `line` when not empty:
// a temporary file with mode 0600 renamed into place. The new file keeps the
// owner of the old one, so a tool run as root leaves it readable to the server.
bool RewriteUser(const std::string& path, std::string_view user, const std::string& line) {
    std::string text;
    {
        std::istringstream in(ReadCredentialFile(path));
        std::string existing;
        const std::string prefix = std::string(user) + ":";
        while (std::getline(in, existing)) {
            // Every line not starting with the name and a colon is kept, comment lines included;
            // the new line goes last.
            if (!existing.starts_with(prefix)) text += existing + "\n";
        }
    }
    text += line;
    return ReplaceCredentialFile(path, text);
}

}  // namespace

bool PasswordFile::SetUser(const std::string& path, std::string_view user, std::string_view password) {
    if (!IsValidUserName(user)) return false;
    const std::string hash = MakePasswordHash(password);
    if (hash.empty()) return false;
    return RewriteUser(path, user, std::string(user) + ":" + hash + "\n");
}

bool PasswordFile::RemoveUser(const std::string& path, std::string_view user) {
    if (!IsValidUserName(user)) return false;
    return RewriteUser(path, user, {});
}

std::vector<std::string> PasswordFile::Users(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& [name, hash] : ParseUsers(ReadCredentialFile(path))) names.push_back(name);
    return names;
}

}  // namespace kovax::server
