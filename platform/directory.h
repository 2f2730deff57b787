#pragma once
// Directory listing with wildcards and unique temporary files.
#include <cstdint>
#include <string>
#include <vector>

namespace kovax {

struct DirEntry {
    std::string name;
    bool isDirectory = false;
    int64_t size = 0;  // bytes, for regular files
};

// Lists the entries of `dir` whose names match `pattern` ("*" any run, "?" one
// character, as in file name wildcards; "*.*" matches every name). "." and ".."
// are never listed. The order is the file system's. False when `dir` cannot be read.
bool ListDirectory(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>& entries, bool ignoreCase = false);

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
