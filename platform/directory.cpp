/*
 * Lists a directory through readdir, keeping the entries whose names match a glob and filling in
 * their kind and, when asked, their size, and creates uniquely named files with mkostemp.
 * MatchesPattern is the single matching rule used by the listing. The predicate overload of
 * ListDirectory does the work, and the bool overload wraps its flag in a lambda. OpenUniqueFile
 * builds and creates the file, and CreateUniqueFile closes the descriptor it gets back.
 */
#include "platform/directory.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kovax {

bool MatchesPattern(const std::string& pattern, const std::string& name, bool ignoreCase) {
    // Plain fnmatch would need a dot for "*.*", so that pattern becomes "*".
    const char* glob = pattern == "*.*" ? "*" : pattern.c_str();
    // Without FNM_PERIOD a leading dot is an ordinary character, so "*" also matches hidden names
    // such as ".profile".
    return ::fnmatch(glob, name.c_str(), ignoreCase ? FNM_CASEFOLD : 0) == 0;
}

bool ListDirectory(const std::string& dir, const std::string& pattern, std::vector<DirEntry>& entries,
                   bool ignoreCase, const std::function<bool(const std::string&)>& wantSize) {
    entries.clear();
    // The deleter closes the handle on every return path, including the early false.
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) return false;
    // fstatat resolves each name against this descriptor, so no path is joined.
    const int dirFd = ::dirfd(handle.get());
    while (const dirent* e = ::readdir(handle.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!MatchesPattern(pattern, name, ignoreCase)) continue;
        DirEntry entry;
        entry.name = name;
        // The entry's type is enough unless a size is wanted or the file system
        // does not tell it (or it is a link, which is followed).
        if (e->d_type == DT_DIR) {
            entry.isDirectory = true;
        } else if (e->d_type != DT_REG || wantSize(name)) {
            struct stat st {};
            // When fstatat fails, for example on a dangling link, the entry keeps isDirectory
            // false and size 0.
            if (::fstatat(dirFd, e->d_name, &st, 0) == 0) {
                entry.isDirectory = S_ISDIR(st.st_mode);
                entry.size = S_ISREG(st.st_mode) ? st.st_size : 0;
            }
        } else {
            entry.size = -1;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

bool ListDirectory(const std::string& dir, const std::string& pattern, std::vector<DirEntry>& entries,
                   bool ignoreCase, bool withSizes) {
    return ListDirectory(dir, pattern, entries, ignoreCase, [withSizes](const std::string&) { return withSizes; });
}

OpenDirectory::OpenDirectory(const std::string& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

OpenDirectory::~OpenDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

std::string TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return dir && *dir ? dir : "/tmp";
}

int OpenUniqueFile(const std::string& dir, const std::string& prefix, std::string& path) {
    path = dir;
    // An empty dir gives a bare name, which is relative to the working directory.
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(prefix).append("XXXXXX");
    // mkostemp replaces the six X's inside path's own buffer, so on success path holds the created
    // name.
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
