#pragma once
// The small files of the configuration directory that hold credentials
// (passwd, logouts): read whole, watched by their identity so every process
// notices another's change, and replaced in one step with mode 0600.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kovax::server {

// What tells one version of a file from another without reading it.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;  // -1: the file is missing
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;

    static FileIdentity Of(const std::string& path);
};

// The whole file; empty when it cannot be read.
std::string ReadCredentialFile(const std::string& path);

// Replaces the file at `path` with `text`: a temporary file beside it (mode
// 0600, the old file's owner when root writes), flushed and renamed into
// place. False when it cannot be written; the old file then stays.
bool ReplaceCredentialFile(const std::string& path, std::string_view text);

}  // namespace kovax::server
