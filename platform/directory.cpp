#include "platform/directory.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kovax {

bool ListDirectory(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>& entries, bool ignoreCase) {
    entries.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return false;
    const std::string glob = pattern == "*.*" ? "*" : pattern;
    const int flags = ignoreCase ? FNM_CASEFOLD : 0;
    const int dirFd = ::dirfd(handle.get());
    while (const dirent* e = ::readdir(handle.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::fnmatch(glob.c_str(), name.c_str(), flags) != 0) continue;
        DirEntry entry;
        entry.name = name;
        struct stat st {};
        if (::fstatat(dirFd, e->d_name, &st, 0) == 0) {
            entry.isDirectory = S_ISDIR(st.st_mode);
            entry.size = S_ISREG(st.st_mode) ? st.st_size : 0;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

std::string TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

int OpenUniqueFile(const std::string& dir, const std::string& prefix, std::string& path) {
    path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(prefix).append("XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) path.clear();
    return fd;
}

std::string CreateUniqueFile(const std::string& dir, const std::string& prefix) {
    std::string path;
    const int fd = OpenUniqueFile(dir, prefix, path);
    if (fd < 0) return {};
    ::close(fd);
    return path;
}

}  // namespace kovax
