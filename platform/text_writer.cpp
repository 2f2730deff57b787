/*
 * Implements TextWriter: output collects in buffer_ and goes to the descriptor when it reaches
 * kFlushAt, and on Flush or Close. failed_ keeps the first write failure, so later flushes write
 * nothing and Close reports false. Open and Adopt close any earlier file and start fresh state.
 * Truncate clears failed_ again. AppendFile flushes first, then copies another descriptor's
 * remaining bytes after the buffered text.
 */
#include "platform/text_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace kovax {

namespace {
// The buffer size at which output is written out. WriteRaw blocks this large take their own path,
// and it is the block size of AppendFile's buffered copy.
constexpr size_t kFlushAt = 64 * 1024;
}

TextWriter::~TextWriter() { Close(); }

bool TextWriter::Open(const std::string& path) {
    // Closing first flushes and releases a file already open before the descriptor is replaced.
    Close();
    Adopt(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd_.Valid();
}

void TextWriter::Adopt(int fd) {
    Close();
    fd_.Reset(fd);
    // A new descriptor starts without failure. After a failed open it is invalid, so Write and
    // WriteRaw do nothing.
    failed_ = false;
    buffer_.clear();
    buffer_.reserve(kFlushAt);
}

void TextWriter::Append(const char* data, size_t size) {
    buffer_.append(data, size);
    // Flushes on reaching the threshold: 65535 buffered bytes plus a 2-byte CR LF make 65537 and
    // trigger a write.
    if (buffer_.size() >= kFlushAt) Flush();
}

void TextWriter::Write(std::string_view text) {
    if (!fd_.Valid()) return;
    size_t from = 0;
    while (from < text.size()) {
        const size_t lf = text.find('\n', from);
        if (lf == std::string_view::npos) {
            Append(text.data() + from, text.size() - from);
            break;
        }
        Append(text.data() + from, lf - from);
        // Each LF is replaced, and a CR already before it is kept: "a\r\nb" gives "a", "\r",
        // "\r\n", "b".
        Append("\r\n", 2);
        from = lf + 1;
    }
}

void TextWriter::WriteRaw(std::string_view bytes) {
    if (!fd_.Valid()) return;
    if (bytes.size() >= kFlushAt) {
        // Large blocks go straight through instead of being copied into the buffer.
        Flush();
        // The first Flush writes what was buffered earlier, so the block lands after it in order.
        buffer_.assign(bytes.data(), bytes.size());
        Flush();
        return;
    }
    Append(bytes.data(), bytes.size());
}

bool TextWriter::AppendFile(int fd) {
    // Flushing first keeps the buffered text ahead of the appended bytes, and a failure already
    // recorded stops the copy.
    if (!fd_.Valid() || !Flush()) return false;
    bool inKernel = true;
    std::vector<char> block;
    for (;;) {
        ssize_t n = -1;
        if (inKernel) {
            // Null offsets read from and advance both descriptors' current offsets. At most 1 GiB
            // goes per call, and the loop repeats until a call returns 0.
            n = ::copy_file_range(fd, nullptr, fd_.Get(), nullptr, 1 << 30, 0);
            // Across file systems, or where the kernel cannot: through a buffer.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EBADF)) {
                // Once it has fallen back, the copy stays on the buffered path for the rest of the
                // file.
                inKernel = false;
                continue;
            }
        } else {
            block.resize(kFlushAt);
            n = ReadFull(fd, block.data(), block.size());
            if (n > 0 && !WriteFull(fd_.Get(), block.data(), size_t(n))) n = -1;
        }
        // Only the kernel copy is retried after EINTR; on the buffered path it counts as a
        // failure.
        if (n < 0 && errno == EINTR && inKernel) continue;
        if (n < 0) {
            failed_ = true;
            return false;
        }
        // Zero bytes means the source's end was reached.
        if (n == 0) return true;
    }
}

bool TextWriter::Flush() {
    // The buffer is cleared even on failure, so it never grows past one flush's worth.
    if (!failed_ && !buffer_.empty() && !WriteFull(fd_.Get(), buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool TextWriter::Truncate() {
    buffer_.clear();
    // failed_ is reset to the outcome of emptying the file. The offset goes back to 0 so new
    // output starts at the beginning.
    failed_ = !fd_.Valid() || ::ftruncate(fd_.Get(), 0) != 0 || ::lseek(fd_.Get(), 0, SEEK_SET) != 0;
    return !failed_;
}

bool TextWriter::Close(bool durable) {
    // A writer never opened, or already closed, returns false.
    if (!fd_.Valid()) return false;
    Flush();
    if (durable && ::fsync(fd_.Get()) != 0) failed_ = true;
    // An error from close also counts as a failure of the write.
    if (::close(fd_.Release()) != 0) failed_ = true;
    return !failed_;
}

}  // namespace kovax
