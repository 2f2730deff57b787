#include "platform/text_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kovax {

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}

TextWriter::~TextWriter() { Close(); }

bool TextWriter::Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    failed_ = false;
    buffer_.clear();
    buffer_.reserve(kFlushAt);
    return fd_ >= 0;
}

void TextWriter::Adopt(int fd) {
    Close();
    fd_ = fd;
    failed_ = false;
    buffer_.clear();
    buffer_.reserve(kFlushAt);
}

void TextWriter::Append(const char* data, size_t size) {
    buffer_.append(data, size);
    if (buffer_.size() >= kFlushAt) Flush();
}

void TextWriter::Write(std::string_view text) {
    if (fd_ < 0) return;
    size_t from = 0;
    while (from < text.size()) {
        const size_t lf = text.find('\n', from);
        if (lf == std::string_view::npos) {
            Append(text.data() + from, text.size() - from);
            break;
        }
        Append(text.data() + from, lf - from);
        Append("\r\n", 2);
        from = lf + 1;
    }
}

void TextWriter::WriteRaw(std::string_view bytes) {
    if (fd_ < 0) return;
    if (bytes.size() >= kFlushAt) {
        // Large blocks go straight through instead of being copied into the buffer.
        Flush();
        buffer_.assign(bytes.data(), bytes.size());
        Flush();
        return;
    }
    Append(bytes.data(), bytes.size());
}

void TextWriter::Flush() {
    size_t done = 0;
    while (!failed_ && done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

bool TextWriter::Close(bool durable) {
    if (fd_ < 0) return false;
    Flush();
    if (durable && ::fsync(fd_) != 0) failed_ = true;
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return !failed_;
}

}  // namespace kovax
