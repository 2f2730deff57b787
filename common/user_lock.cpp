#include "common/user_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/user_tree.h"

namespace kovax {

UserLock::UserLock(const std::string& userDir) {
    if (userDir.empty()) return;
    const std::string path = JoinPath(userDir, kUserLockFileName);
    // Each guard opens the file anew: flock belongs to the open file description,
    // which is what makes it exclude other threads of this process too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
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
