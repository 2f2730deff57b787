/*
 * Reads, fingerprints and replaces small credential files. FileIdentity::Of turns a stat into
 * device, inode, size and nanosecond mtime, and a failed stat yields the default identity with
 * size -1. ReplaceCredentialFile writes a mkstemp file beside the target and renames it over the
 * path; on any failure the temporary file is unlinked and the old file is left as it was.
 */
#include "server/credential_file.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_descriptor.h"

namespace kovax::server {

FileIdentity FileIdentity::Of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds fold into one count: 5 s and 7 ns give 5000000007, so two writes
    // within one second still differ.
    return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string ReadCredentialFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ReplaceCredentialFile(const std::string& path, std::string_view text) {
    struct stat old {};
    const bool hadFile = ::stat(path.c_str(), &old) == 0;
    std::string temp = path + ".XXXXXX";
    bool written = false;
    {
        // The descriptor closes when this block ends, before the rename.
        const FileDescriptor out(::mkstemp(temp.data()));
        if (!out.Valid()) return false;
        // The chain stops at its first failure. The chown is tried only when an old file exists
        // and the process runs as root.
        written = ::fchmod(out.Get(), 0600) == 0 &&
                  (!hadFile || ::geteuid() != 0 || ::fchown(out.Get(), old.st_uid, old.st_gid) == 0) &&
                  WriteFull(out.Get(), text.data(), text.size()) && ::fsync(out.Get()) == 0;
    }
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kovax::server
