/*
 * Reads and writes the 4-byte little-endian counter files, and rebuilds a user's total from the
 * counters of the entries of the user directory. Each write goes through ReplacingFile, so a
 * counter file is replaced whole rather than rewritten in place.
 */
#include "common/counter_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>
#include <vector>

#include "common/user_tree.h"
#include "platform/directory.h"
#include "platform/replacing_file.h"

namespace kovax {

std::optional<uint32_t> ReadCounter(const std::string& dir) {
    const std::string path = JoinPath(dir, kCounterFileName);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    unsigned char bytes[4];
    size_t done = 0;
    // Collects all 4 bytes across short reads and retries on EINTR; end of file or another error
    // ends the loop, and fewer than 4 bytes give nothing.
    while (done < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + done, sizeof bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    if (done < sizeof bytes) return std::nullopt;
    // Byte 0 is the lowest: the bytes 01 02 00 00 give 0x0201, which is 513.
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

bool WriteCounter(const std::string& dir, uint32_t count) {
    return WriteCounterFile(JoinPath(dir, kCounterFileName), count);
}

bool WriteCounterFile(const std::string& path, uint32_t count) {
    char bytes[4];
    // Byte i holds bits 8i to 8i+7, so 513 is written as 01 02 00 00, the order ReadCounter
    // expects.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(count >> (8 * i));
    ReplacingFile file;
    if (!file.Open(path)) return false;
    file.Writer().WriteRaw(std::string_view(bytes, sizeof bytes));
    return file.Commit();
}

uint32_t RecomputeUserTotal(const std::string& userDir) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    uint64_t total = 0;
    std::vector<DirEntry> entries;
    if (!userDir.empty()) ListDirectory(userDir, "*", entries);
    for (const DirEntry& entry : entries) {
        // Any name with a dot is passed over, which includes counter.dat itself and the dot-named
        // identity files.
        if (entry.name.find('.') != std::string::npos) continue;
        if (const auto count = ReadCounter(JoinPath(userDir, entry.name))) {
            // The sum is kept in 64 bits and clamped at each step to the largest uint32_t. The 4
            // counts the counter file's own bytes: counters of 100 and 200 give 308.
            total = std::min(kMax, total + *count + 4);
        }
    }
    const auto result = static_cast<uint32_t>(total);
    // An empty userDir lists nothing and writes nothing, so the result is 0.
    if (!userDir.empty()) WriteCounter(userDir, result);
    return result;
}

}  // namespace kovax
