/*
 * Locates, encodes, checks, reads and writes fetch record files. A record is built with
 * RecordHead, then entry lines, then AppendRecordEnd, whose last line carries the entry count and
 * an FNV-1a hash of everything before it. RecordLines and RecordEndMatches check a text that was
 * read against that same layout. ReadRecord and WriteRecord first require the record directory to
 * be missing or a real directory owned by the effective user. ReadOwnFile opens a file only when
 * it is regular, owned and size-bounded, and reached without a final symbolic link.
 */
#include "pop3/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/replacing_file.h"

namespace kovax::pop3 {

namespace {

// Trailing slashes are stripped first, then the last path step is cut. "/var/mail/box/" gives
// "/var/mail", "/box" gives "/", and "box" gives ".".
std::string DirectoryAbove(std::string box) {
    while (box.size() > 1 && box.back() == '/') box.pop_back();
    const size_t slash = box.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : box.substr(0, slash);
}

// Whether the record directory is usable: missing (true, `exists` false), or a
// real directory of ours (true). Anything else is refused.
bool CheckDirectory(const std::string& dir, bool& exists, std::string& why) {
    struct stat st{};
    // lstat rather than stat, so a symbolic link standing in for the directory is seen as a link
    // and refused by the S_ISDIR test below.
    exists = ::lstat(dir.c_str(), &st) == 0;
    if (!exists) {
        if (errno == ENOENT) return true;
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        why = "is not a directory of this service";
        return false;
    }
    return true;
}

}  // namespace

std::string RecordDirectoryFor(const std::string& boxDir) {
    return DirectoryAbove(boxDir) + "/" + std::string(kRecordDirectory);
}

std::string HexBytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        // The high nibble comes first, so byte 0x3a gives "3a".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

uint64_t RecordHash(std::string_view bytes) {
    // These are the 64-bit FNV-1a offset basis and prime. Each byte is XORed in before the
    // multiply, which wraps modulo 2^64.
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex64(uint64_t value) {
    // Sixteen digits plus the NUL fit in 20 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string RecordHead(std::string_view magic, std::string_view account) {
    return std::string(magic) + "\n" + std::string(account) + "\n";
}

void AppendRecordEnd(std::string& text, size_t entries) {
    // The hash covers every byte appended so far. That is exactly the body RecordEndMatches later
    // cuts off before the last line and hashes again.
    text += "end " + std::to_string(entries) + " " + Hex64(RecordHash(text)) + "\n";
}

bool RecordLines(std::string_view text, std::string_view magic, std::string_view account,
                 std::vector<std::string_view>& lines) {
    lines.clear();
    if (text.empty() || text.back() != '\n') return false;
    // Searching from size-2 skips the final LF, so lastStart is the LF that ends the line before
    // the last one. "m\na\nend 0 h\n" gives the body "m\na\n", and a one-line text such as "x\n"
    // fails here.
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string_view::npos) return false;
    const std::string_view body = text.substr(0, lastStart + 1);
    size_t at = 0;
    int line = 0;
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const std::string_view entry = body.substr(at, end - at);
        at = end + 1;
        ++line;
        if (line == 1) {
            if (entry != magic) return false;
        } else if (line == 2) {
            if (entry != account) return false;
        } else {
            lines.push_back(entry);
        }
    }
    return line >= 2;
}

bool RecordEndMatches(std::string_view text, size_t entries) {
    if (text.empty()) return false;
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string_view::npos) return false;
    const std::string_view body = text.substr(0, lastStart + 1);
    return text.substr(lastStart + 1) == "end " + std::to_string(entries) + " " + Hex64(RecordHash(body)) + "\n";
}

FileState ReadOwnFile(const std::string& path, bool singleLink, mode_t mode, off_t maxBytes, std::string& text,
                      std::string& why) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last step is a symbolic link. O_NONBLOCK
    // keeps the open from waiting on a FIFO found at the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return FileState::kMissing;
        why = errno == ELOOP ? "is a symbolic link" : std::strerror(errno);
        return errno == ELOOP ? FileState::kRefused : FileState::kFailed;
    }
    struct stat st{};
    FileState state = FileState::kRead;
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        state = FileState::kFailed;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (singleLink && st.st_nlink != 1) ||
               (mode != 0 && (st.st_mode & 07777) != mode) || st.st_size > maxBytes) {
        why = "is not a plain file of this service";
        state = FileState::kRefused;
    } else {
        text.resize(size_t(st.st_size));
        size_t got = 0;
        // A file that shrinks after fstat ends the loop early with n == 0 and is reported as
        // changed; EINTR simply retries the read.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got != text.size()) {
            why = "changed or failed while read";
            state = FileState::kFailed;
        }
    }
    ::close(fd);
    return state;
}

RecordRead ReadRecord(const std::string& directory, const std::string& path, off_t maxBytes, std::string& text,
                      FailureRecord& failures) {
    std::string why;
    bool exists = false;
    if (!CheckDirectory(directory, exists, why)) {
        failures.Note(directory + " " + why + "; every message is fetched again");
        return RecordRead::kUnusable;
    }
    // Written 0600 by WriteRecord; page builds write attachment files otherwise.
    switch (exists ? ReadOwnFile(path, true, 0600, maxBytes, text, why) : FileState::kMissing) {
        case FileState::kMissing:
            return RecordRead::kMissing;
        case FileState::kRefused:
            failures.Note(path + " " + why + "; every message is fetched again");
            return RecordRead::kUnusable;
        case FileState::kFailed:
            failures.Note("cannot read " + path + ": " + why);
            return RecordRead::kFailed;
        case FileState::kRead:
            break;
    }
    return RecordRead::kRead;
}

bool WriteRecord(const std::string& directory, const std::string& path, const std::string& text,
                 FailureRecord& failures) {
    std::string why;
    bool exists = false;
    if (!CheckDirectory(directory, exists, why)) {
        failures.Note("cannot write " + path + ": " + directory + " " + why);
        return false;
    }
    // EEXIST is accepted because the directory may be created between CheckDirectory and mkdir.
    if (!exists && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        failures.Note("cannot create " + directory + ": " + std::strerror(errno));
        return false;
    }
    ReplacingFile file;
    if (!file.Open(path, 0600)) {
        failures.Note("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    file.Writer().WriteRaw(text);
    if (!file.Commit(true)) {
        failures.Note("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace kovax::pop3
