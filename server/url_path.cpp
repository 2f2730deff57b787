/*
 * Maps a URL path to a file under a served root. ResolveUrlPath splits the still-encoded path at
 * "/", then decodes and checks each component and joins those that pass. OpenBeneath opens the
 * result with openat2 so that the kernel refuses any escape from the root. Where openat2 is
 * missing (ENOSYS), it falls back to opening one component at a time without following links.
 */
#include "server/url_path.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/ascii_text.h"

namespace kovax::server {

namespace {

// Kernels before 5.6 lack openat2: there every component is opened on its own
// and symbolic links are not followed at all.
int OpenByWalk(int rootFd, const std::string& relative) {
    // A duplicate, so that closing each directory in the loop never closes the caller's rootFd.
    int dir = ::dup(rootFd);
    size_t start = 0;
    while (dir >= 0) {
        const size_t slash = relative.find('/', start);
        // For the last component slash is npos, so the count is huge and substr takes the rest of
        // the string.
        const std::string part = relative.substr(start, slash - start);
        const bool last = slash == std::string::npos;
        // Inner components must be directories. O_NOFOLLOW makes a symbolic link at any step fail,
        // and O_NONBLOCK on the last keeps a FIFO from blocking the open.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(dir, part.c_str(), flags);
        // close may overwrite errno, so openat's errno is put back for the caller.
        const int saved = errno;
        ::close(dir);
        errno = saved;
        if (last) return next;
        // A failed openat leaves dir at -1, which ends the loop with -1.
        dir = next;
        start = slash + 1;
    }
    return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" too near the end gets -1 here, so "a%" and "a%4" are refused, not read past the
        // end.
        const int high = i + 1 < text.size() ? HexDigitValue(static_cast<unsigned char>(text[i + 1])) : -1;
        const int low = i + 2 < text.size() ? HexDigitValue(static_cast<unsigned char>(text[i + 2])) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        // For example "%E3" gives 14 × 16 + 3 = 227, the byte 0xE3.
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::string> ResolveUrlPath(std::string_view encoded) {
    std::string relative;
    size_t start = 0;
    // The "<=" lets the text after the last slash be handled; start is then set past the end. An
    // empty path gives one empty component, which is skipped, and returns "".
    while (start <= encoded.size()) {
        const size_t slash = encoded.find('/', start);
        const std::string_view raw = encoded.substr(start, slash == std::string_view::npos ? slash : slash - start);
        start = slash == std::string_view::npos ? encoded.size() + 1 : slash + 1;
        if (raw.empty()) continue;
        // Decoded per component: a decoded "/" would be a separator the
        // checks below never saw.
        const auto part = PercentDecode(raw);
        if (!part || part->empty()) return std::nullopt;
        // A leading dot covers ".", ".." and hidden files alike.
        if (part->front() == '.') return std::nullopt;
        for (const char c : *part) {
            const auto byte = static_cast<unsigned char>(c);
            // Below 0x20 covers NUL, CR and LF; a slash or backslash could only come from
            // decoding.
            if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return std::nullopt;
        }
        if (!relative.empty()) relative += '/';
        relative += *part;
    }
    return relative;
}

int OpenBeneath(int rootFd, const std::string& relative) {
    // An empty path names the root itself, opened as ".".
    const std::string path = relative.empty() ? "." : relative;
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // RESOLVE_BENEATH refuses absolute paths, ".." and links that resolve outside rootFd;
    // RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return int(fd);
        // An interrupted call is simply retried.
        if (errno == EINTR) continue;
        if (errno == ENOSYS) return OpenByWalk(rootFd, path);
        return -1;
    }
}

}  // namespace kovax::server
