#pragma once
// The web login's users: `passwd` in the configuration directory, one
// "name:hash" per line, hashes made by libcrypt (yescrypt). The file is read
// again whenever it changes, so users added or removed while the server runs
// count at once.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "server/credential_file.h"

namespace kovax::server {

// A new yescrypt hash of `password`; empty on failure.
std::string MakePasswordHash(std::string_view password);

// True when `password` hashes to `hash` (any method libcrypt knows).
bool CheckPassword(std::string_view password, const std::string& hash);

// A user name that can stand in the passwd file and a cookie.
bool IsValidUserName(std::string_view name);

class PasswordFile {
public:
    explicit PasswordFile(std::string path);

    // The stored hash of `user`; nullopt when there is no such user.
    std::optional<std::string> Hash(std::string_view user);

    // Checks `password` for `user`, spending the same time on unknown users.
    // The stored hash on success.
    std::optional<std::string> Verify(std::string_view user, std::string_view password);

    // Adds or replaces `user` (tests and tools): written to a temporary file
    // with mode 0600 and renamed into place.
    static bool SetUser(const std::string& path, std::string_view user, std::string_view password);
    // Removes `user`, written the same way.
    static bool RemoveUser(const std::string& path, std::string_view user);
    // The user names in the file at `path`, sorted.
    static std::vector<std::string> Users(const std::string& path);

private:
    void Refresh();

    const std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> users_;
    std::chrono::steady_clock::time_point checked_{};
    FileIdentity identity_;
};

}  // namespace kovax::server
