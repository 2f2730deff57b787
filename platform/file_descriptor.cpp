/*
 * Owns a descriptor that closes on reset or destruction, and loops read and write until the whole
 * buffer has moved, retrying EINTR.
 */
#include "platform/file_descriptor.h"

#include <cerrno>
#include <unistd.h>

namespace kovax {

void FileDescriptor::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

ssize_t ReadFull(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // A read of 0 means end of input, so fewer than size bytes come back.
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool WriteFull(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace kovax
