#pragma once
// An owned file descriptor and the whole-buffer read and write every user of
// raw descriptors needs (files, pipes, sockets).
#include <cstddef>
#include <sys/types.h>

namespace kovax {

// Closes its descriptor when destroyed or reset; movable, not copyable.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes the descriptor held and takes `fd`.
    void Reset(int fd = -1);
    // Hands the descriptor to the caller, who closes it.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads until `size` bytes or the end of the input, retrying interrupted reads.
// Returns the bytes read (fewer than `size` only at the end), or -1 on an error.
ssize_t ReadFull(int fd, char* buffer, size_t size);

// Writes all `size` bytes, retrying interrupted and partial writes. False on an
// error (what was written before it stays written).
bool WriteFull(int fd, const char* data, size_t size);

}  // namespace kovax
