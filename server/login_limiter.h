#pragma once
// Failed logins counted per user name and per client address: after
// kMaxFailures within kWindow, that user or address may not try again until
// the window has passed since its first counted failure. Kept per process.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovax::server {

class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxFailures = 5;
    static constexpr std::chrono::seconds kWindow{15 * 60};
    // Entries kept per kind; past it, expired ones are dropped, then the oldest.
    static constexpr size_t kMaxEntries = 50000;

    // True when a login of `user` from `address` may be tried at `now`.
    bool Allowed(std::string_view user, std::string_view address, Clock::time_point now = Clock::now());
    void Failed(std::string_view user, std::string_view address, Clock::time_point now = Clock::now());
    // A success clears the user's count (not the address's: one good account
    // must not reset guessing at others from the same place).
    void Succeeded(std::string_view user);

private:
    struct Count {
        int failures = 0;
        Clock::time_point first;
    };
    using Table = std::unordered_map<std::string, Count>;

    static bool Blocked(Table& table, const std::string& key, Clock::time_point now);
    static void Add(Table& table, const std::string& key, Clock::time_point now);

    std::mutex mutex_;
    Table users_;
    Table addresses_;
};

}  // namespace kovax::server
