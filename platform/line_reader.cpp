#include "platform/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovax {

namespace {
// Most reads stop after a message's header block, so the first read is small;
// reads that go on grow to the large size.
constexpr size_t kFirstRead = 4 * 1024;
constexpr size_t kLargeRead = 64 * 1024;
}

LineReader::~LineReader() { Close(); }

bool LineReader::Open(const std::string& path) { return OpenAt(AT_FDCWD, path); }

bool LineReader::OpenAt(int dirFd, const std::string& name) {
    Close();
    fd_ = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    readSize_ = kFirstRead;
    return true;
}

void LineReader::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    failed_ = false;
    offset_ = 0;
    begin_ = end_ = 0;
}

bool LineReader::Seek(int64_t offset) {
    if (fd_ < 0) return false;
    if (offset < 0) offset = 0;
    // A seek inside what is already buffered costs nothing: readers often move
    // back to a part's body right after reading its headers.
    const int64_t bufferStart = offset_ - static_cast<int64_t>(begin_);
    const int64_t bufferEnd = offset_ + static_cast<int64_t>(end_ - begin_);
    if (offset >= bufferStart && offset <= bufferEnd) {
        begin_ = static_cast<size_t>(offset - bufferStart);
        offset_ = offset;
        return true;
    }
    if (::lseek(fd_, offset, SEEK_SET) < 0) return false;
    offset_ = offset;
    begin_ = end_ = 0;
    readSize_ = kFirstRead;
    return true;
}

bool LineReader::Fill() {
    const size_t kept = end_ - begin_;
    if (kept + readSize_ > capacity_) {
        // Grow only for a line longer than what is buffered; otherwise move the
        // unread bytes to the front.
        const size_t capacity = std::max(capacity_ * 2, kept + readSize_);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (kept > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, kept);
        buffer_ = std::move(bigger);
        capacity_ = capacity;
    } else if (begin_ > 0 && kept > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    }
    begin_ = 0;
    end_ = kept;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.get() + end_, std::min(readSize_, capacity_ - end_));
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            readSize_ = std::min(readSize_ * 2, kLargeRead);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
    }
}

bool LineReader::ReadLine(std::string& line, int64_t* taken) {
    line.clear();
    if (fd_ < 0) return false;
    size_t scanned = 0;  // bytes after begin_ already known to hold no LF
    for (;;) {
        const char* start = buffer_.get() + begin_;
        const size_t avail = end_ - begin_;
        const void* lf = avail > scanned ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
        if (lf != nullptr) {
            const size_t len = static_cast<const char*>(lf) - start;
            const size_t textLen = (len > 0 && start[len - 1] == '\r') ? len - 1 : len;
            line.assign(start, textLen);
            begin_ += len + 1;
            offset_ += static_cast<int64_t>(len + 1);
            if (taken) *taken = static_cast<int64_t>(len + 1);
            return true;
        }
        scanned = avail;
        if (!Fill()) {
            // Last line without a line end; its bytes are all it took.
            if (end_ == begin_) return false;
            const size_t len = end_ - begin_;
            line.assign(buffer_.get() + begin_, len);
            begin_ = end_;
            offset_ += static_cast<int64_t>(len);
            if (taken) *taken = static_cast<int64_t>(len);
            return true;
        }
    }
}

int64_t LineReader::Size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

}  // namespace kovax
