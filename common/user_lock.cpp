#include "common/user_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "common/user_tree.h"

namespace kovax {

namespace {

// How often a bounded wait tries the lock again.
constexpr std::chrono::milliseconds kRetryInterval{20};

int FlockRetryingOnSignal(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

UserLock::UserLock(const std::string& userDir) { Take(userDir, nullptr); }

UserLock::UserLock(const std::string& userDir, std::chrono::milliseconds maxWait) { Take(userDir, &maxWait); }

void UserLock::Take(const std::string& userDir, const std::chrono::milliseconds* maxWait) {
    if (userDir.empty()) return;
    const std::string path = JoinPath(userDir, kUserLockFileName);
    // Each guard opens the file anew: flock belongs to the open file description,
    // which is what makes it exclude other threads of this process too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    int rc;
    if (maxWait == nullptr) {
        rc = FlockRetryingOnSignal(fd, LOCK_EX);
    } else {
        // flock has no timeout of its own; a non-blocking try in short steps keeps
        // the wait bounded without a signal or a helper thread.
        const auto deadline = std::chrono::steady_clock::now() + *maxWait;
        for (;;) {
            rc = FlockRetryingOnSignal(fd, LOCK_EX | LOCK_NB);
            if (rc == 0 || errno != EWOULDBLOCK) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timedOut_ = true;
                break;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
        }
    }
    if (rc != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

UserLock::~UserLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kovax
