/*
 * Rate-limits login attempts with two tables under one mutex: pairs_, keyed by address and user,
 * and addresses_, keyed by address alone. Failed adds to both tables, Wait returns the longer of
 * the two waits, and Succeeded clears only the pair. Stale entries are dropped when Wait or Failed
 * meets them, and Add keeps each table within kMaxEntries.
 */
#include "server/login_limiter.h"

#include <algorithm>

namespace kovax::server {

std::string LoginLimiter::PairKey(std::string_view user, std::string_view address) {
    // No user name holds a NUL, so no two pairs share a key.
    std::string key(address);
    key += '\0';
    key += user;
    return key;
}

// After 3 failures the wait is 2 s, after 4 it is 4 s, and after 8 it is 64 s. From 12 failures
// on, 2 s times 512 would be 1024 s, so kMaxDelay's 900 s applies. Capping the shift at 20 keeps
// the product small.
LoginLimiter::Clock::duration LoginLimiter::PairDelay(int failures) {
    if (failures < kFreeFailures) return Clock::duration::zero();
    const int doublings = std::min(failures - kFreeFailures, 20);
    return std::min<Clock::duration>(kFirstDelay * (int64_t{1} << doublings), kMaxDelay);
}

void LoginLimiter::Add(Table& table, const std::string& key, Clock::time_point now) {
    // Only a new key in a full table makes room: stale entries go first, then the single least
    // recently failed one.
    if (table.size() >= kMaxEntries && table.find(key) == table.end()) {
        std::erase_if(table, [&](const auto& entry) { return now - entry.second.last >= kWindow + kMaxDelay; });
        if (table.size() >= kMaxEntries) {
            const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            });
            table.erase(oldest);
        }
    }
    Count& count = table[key];
    if (count.failures == 0) count.first = now;
    ++count.failures;
    count.last = now;
}

LoginLimiter::Clock::duration LoginLimiter::Wait(std::string_view user, std::string_view address,
                                                 Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Clock::duration wait = Clock::duration::zero();
    if (const auto it = addresses_.find(std::string(address)); it != addresses_.end()) {
        // The address window is fixed from its first counted failure. For example, reaching
        // addressFailures_ ten minutes after that failure leaves five minutes to wait.
        const Clock::time_point end = it->second.first + kWindow;
        if (now >= end) {
            addresses_.erase(it);
        } else if (it->second.failures >= addressFailures_) {
            wait = end - now;
        }
    }
    const std::string key = PairKey(user, address);
    if (const auto it = pairs_.find(key); it != pairs_.end()) {
        // A pair quiet for a whole window starts over.
        if (now - it->second.last >= kWindow + kMaxDelay) {
            pairs_.erase(it);
        } else {
            const Clock::time_point next = it->second.last + PairDelay(it->second.failures);
            if (next > now) wait = std::max(wait, next - now);
        }
    }
    return wait;
}

void LoginLimiter::Failed(std::string_view user, std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Add(pairs_, PairKey(user, address), now);
    const std::string addressKey(address);
    // An address whose window has ended starts a new count, so Add sets its first to now.
    if (const auto it = addresses_.find(addressKey); it != addresses_.end() && now - it->second.first >= kWindow) {
        addresses_.erase(it);
    }
    Add(addresses_, addressKey, now);
}

void LoginLimiter::Succeeded(std::string_view user, std::string_view address) {
    std::lock_guard lock(mutex_);
    pairs_.erase(PairKey(user, address));
}

}  // namespace kovax::server
