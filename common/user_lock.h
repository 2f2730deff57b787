#pragma once
// The per-user lock: an exclusive flock on "user.lock" in the user directory.
// Every update of one user's data (storing mail into a box, rebuilding a box,
// counter updates, address book changes, filing a sent copy) runs while holding
// it, so updates of one user never interleave, across threads and processes
// alike. The lock is not re-entrant: a thread that holds it must not take it again.
#include <chrono>
#include <string>

namespace kovax {

inline constexpr const char* kUserLockFileName = "user.lock";

class UserLock {
public:
    // Waits until the lock of `userDir` is held. Creates user.lock when missing.
    explicit UserLock(const std::string& userDir);
    // Waits at most `maxWait` for the lock; TimedOut() tells when another holder
    // kept it that long.
    UserLock(const std::string& userDir, std::chrono::milliseconds maxWait);
    // Releases the lock.
    ~UserLock();
    UserLock(const UserLock&) = delete;
    UserLock& operator=(const UserLock&) = delete;

    // False when the lock file could not be opened or locked (a missing or
    // read-only user directory); the caller then must not update the user's data.
    bool Held() const { return fd_ >= 0; }
    bool TimedOut() const { return timedOut_; }

private:
    void Take(const std::string& userDir, const std::chrono::milliseconds* maxWait);

    int fd_ = -1;
    bool timedOut_ = false;
};

}  // namespace kovax
