// The lower bounds of the box benchmark: what reading the box's messages costs,
// nothing else. Lists DIR for *.eml and reads each file
//   all     completely, 64 KB at a time
//   head    its first 8 KB
//   header  up to and including the first empty line (the header block), 4 KB
//           at a time, so little beyond the block is read
// and prints the files and bytes read to stderr.
//   read_limit all|head|header DIR
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <unistd.h>

namespace {

enum class Mode { All, Head, Header };

char buffer[1 << 16];

// Bytes read from `fd` under `mode`; -1 on a read error.
long long ReadFile(int fd, Mode mode) {
    long long total = 0;
    size_t lineLength = 0;  // of the line in progress, carried across reads
    char lineFirst = 0;     // its first byte
    for (;;) {
        const size_t want = mode == Mode::Head     ? 8192 - static_cast<size_t>(total)
                           : mode == Mode::Header ? 4096
                                                  : sizeof buffer;
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) return -1;
        if (got == 0) return total;
        total += got;
        if (mode == Mode::Head && total >= 8192) return total;
        if (mode != Mode::Header) continue;
        const char* p = buffer;
        const char* end = buffer + got;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lineLength == 0 && p < end) lineFirst = *p;
            if (lf == nullptr) {
                lineLength += static_cast<size_t>(end - p);
                break;
            }
            lineLength += static_cast<size_t>(lf - p);
            if (lineLength == 0 || (lineLength == 1 && lineFirst == '\r')) return total;
            lineLength = 0;
            p = lf + 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s all|head|header DIR\n", argv[0]);
        return 2;
    }
    const std::string m = argv[1];
    const Mode mode = m == "all" ? Mode::All : m == "head" ? Mode::Head : Mode::Header;
    if (m != "all" && m != "head" && m != "header") return 2;
    DIR* dir = ::opendir(argv[2]);
    if (dir == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    long long files = 0, bytes = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (::fnmatch("*.eml", e->d_name, 0) != 0) continue;
        const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_CLOEXEC);
        const long long got = fd < 0 ? -1 : ReadFile(fd, mode);
        if (got < 0) {
            std::perror(e->d_name);
            return 1;
        }
        ::close(fd);
        ++files;
        bytes += got;
    }
    ::closedir(dir);
    std::fprintf(stderr, "%lld files, %lld bytes\n", files, bytes);
    return 0;
}
