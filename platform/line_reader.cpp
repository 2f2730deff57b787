#include "platform/line_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovax {

namespace {
constexpr size_t kBufferSize = 64 * 1024;
}

LineReader::~LineReader() { Close(); }

bool LineReader::Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    buffer_.resize(kBufferSize);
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
    return true;
}

bool LineReader::Fill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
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
        const char* start = buffer_.data() + begin_;
        const size_t avail = end_ - begin_;
        const void* lf = std::memchr(start + scanned, '\n', avail - scanned);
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
            line.assign(buffer_.data() + begin_, len);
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
