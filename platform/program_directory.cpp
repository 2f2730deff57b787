/*
 * Reads the /proc/self/exe link and keeps everything before its last slash, or "." when the link
 * cannot be read.
 */
#include "platform/program_directory.h"

#include <climits>
#include <unistd.h>

namespace kovax {

std::string ProgramDirectory() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating NUL, so the length n bounds the string.
    std::string dir(path, size_t(n));
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos ? "." : dir.substr(0, slash);
}

}  // namespace kovax
