#pragma once
// Directory listing with wildcards and unique temporary files.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kovax {

struct DirEntry {
    std::string name;
    bool isDirectory = false;
    int64_t size = 0;  // bytes, for regular files (-1 when not asked for)
};

// Lists the entries of `dir` whose names match `pattern` ("*" any run, "?" one
// character, as in file name wildcards; "*.*" matches every name). "." and ".."
// are never listed. The order is the file system's. Without `withSizes` a
// regular file's size is -1, which spares a stat per file. False when `dir`
// cannot be read.
bool ListDirectory(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>& entries, bool ignoreCase = false, bool withSizes = true);

// As above, with the size of a regular file only when `wantSize(name)` says so;
// the others get -1.
bool ListDirectory(const std::string& dir, const std::string& pattern, std::vector<DirEntry>& entries,
                   bool ignoreCase, const std::function<bool(const std::string&)>& wantSize);

// True when `name` matches the wildcard `pattern` as ListDirectory matches it.
bool MatchesPattern(const std::string& pattern, const std::string& name, bool ignoreCase = false);

// A directory held open, so files in it can be opened by name alone.
class OpenDirectory {
public:
    // Fd() is -1 when `dir` cannot be opened.
    explicit OpenDirectory(const std::string& dir);
    ~OpenDirectory();
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The directory for temporary files: $TMPDIR when set, otherwise /tmp.
std::string TempDirectory();

// Creates a new empty file in `dir` whose name starts with `prefix` followed by
// characters that make it unique, and returns its path; empty on failure. The
// caller removes the file when done with it.
std::string CreateUniqueFile(const std::string& dir, const std::string& prefix);

// As CreateUniqueFile, but the new file stays open for writing: returns its
// descriptor (owned by the caller) and sets `path`; -1 on failure.
int OpenUniqueFile(const std::string& dir, const std::string& prefix, std::string& path);

}  // namespace kovax
