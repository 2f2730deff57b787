#include "server/login_limiter.h"

#include <algorithm>

namespace kovax::server {

bool LoginLimiter::Blocked(Table& table, const std::string& key, Clock::time_point now) {
    const auto it = table.find(key);
    if (it == table.end()) return false;
    if (now - it->second.first >= kWindow) {
        table.erase(it);
        return false;
    }
    return it->second.failures >= kMaxFailures;
}

void LoginLimiter::Add(Table& table, const std::string& key, Clock::time_point now) {
    if (table.size() >= kMaxEntries && table.find(key) == table.end()) {
        std::erase_if(table, [&](const auto& entry) { return now - entry.second.first >= kWindow; });
        if (table.size() >= kMaxEntries) {
            const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
                return a.second.first < b.second.first;
            });
            table.erase(oldest);
        }
    }
    Count& count = table[key];
    if (count.failures == 0 || now - count.first >= kWindow) count = {0, now};
    ++count.failures;
}

bool LoginLimiter::Allowed(std::string_view user, std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const bool userBlocked = Blocked(users_, std::string(user), now);
    const bool addressBlocked = Blocked(addresses_, std::string(address), now);
    return !userBlocked && !addressBlocked;
}

void LoginLimiter::Failed(std::string_view user, std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Add(users_, std::string(user), now);
    Add(addresses_, std::string(address), now);
}

void LoginLimiter::Succeeded(std::string_view user) {
    std::lock_guard lock(mutex_);
    users_.erase(std::string(user));
}

}  // namespace kovax::server
