#pragma once
// Failed logins, counted so that guessing is slow while nobody else can lock a
// user out:
//  - per (user, client address): the first kFreeFailures failures cost
//    nothing; each further one makes that pair wait kFirstDelay, doubling up to
//    kMaxDelay, before its next try. Another address never waits for it.
//  - per client address alone, over any user names: `addressFailures` within
//    kWindow and the address waits until kWindow has passed since its first
//    counted failure; a much higher count, against guessing across many names.
// A success clears its pair, never the address. Kept per process.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovax::server {

class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kFirstDelay{2};
    static constexpr std::chrono::seconds kMaxDelay{15 * 60};
    static constexpr std::chrono::seconds kWindow{15 * 60};
    static constexpr int kDefaultAddressFailures = 100;
    // Entries kept per kind; past it, expired ones are dropped, then the oldest.
    static constexpr size_t kMaxEntries = 50000;

    explicit LoginLimiter(int addressFailures = kDefaultAddressFailures) : addressFailures_(addressFailures) {}

    // Zero when a login of `user` from `address` may be tried at `now`; else
    // how long to wait.
    Clock::duration Wait(std::string_view user, std::string_view address, Clock::time_point now = Clock::now());
    bool Allowed(std::string_view user, std::string_view address, Clock::time_point now = Clock::now()) {
        return Wait(user, address, now) == Clock::duration::zero();
    }
    void Failed(std::string_view user, std::string_view address, Clock::time_point now = Clock::now());
    void Succeeded(std::string_view user, std::string_view address);

private:
    struct Count {
        int failures = 0;
        Clock::time_point first;  // of the counted failures
        Clock::time_point last;
    };
    using Table = std::unordered_map<std::string, Count>;

    static std::string PairKey(std::string_view user, std::string_view address);
    static Clock::duration PairDelay(int failures);
    static void Add(Table& table, const std::string& key, Clock::time_point now);

    const int addressFailures_;
    std::mutex mutex_;
    Table pairs_;
    Table addresses_;
};

}  // namespace kovax::server
