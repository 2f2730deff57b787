#include "platform/replacing_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory.h"

namespace kovax {

namespace {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

ReplacingFile::~ReplacingFile() { Abandon(); }

bool ReplacingFile::Open(const std::string& target, mode_t mode) {
    Abandon();
    target_ = target;
    // The leading dot and the random tail keep the temporary name out of the
    // wildcard listings ("*.htm", "*.lst") that readers of the directory use.
    std::string prefix = ".";
    prefix.append(BaseNameOf(target)).append(".");
    const int fd = OpenUniqueFile(DirectoryOf(target), prefix, temp_);
    if (fd < 0) {
        temp_.clear();
        return false;
    }
    writer_.Adopt(fd);
    if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        Abandon();
        errno = saved;
        return false;
    }
    return true;
}

// Completes the content; on a failed write the temporary file is dropped.
bool ReplacingFile::CloseContent(bool durable) {
    if (temp_.empty()) return false;
    if (writer_.Close(durable)) return true;
    const int saved = errno;
    Abandon();
    errno = saved;
    return false;
}

// Drops the temporary name once the content is in place (or could not be).
bool ReplacingFile::Settle(bool moved, bool durable) {
    const int saved = errno;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    if (moved && durable && !SyncDirectory(DirectoryOf(target_))) return false;
    errno = moved ? 0 : saved;
    return moved;
}

bool ReplacingFile::Commit(bool durable) {
    if (!CloseContent(durable)) return false;
    const bool moved = ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (moved) temp_.clear();
    return Settle(moved, durable);
}

bool ReplacingFile::CommitNew(bool durable) {
    const std::string target = target_;
    return CommitFirstFree([&](int) { return target; }, 1, durable);
}

bool ReplacingFile::CommitFirstFree(const std::function<std::string(int)>& candidate, int attempts,
                                    bool durable) {
    if (!CloseContent(durable)) return false;
    bool moved = false;
    errno = EEXIST;
    for (int n = 1; n <= attempts && !moved; ++n) {
        std::string target = candidate(n);
        if (target.empty()) continue;
        // link() fails with EEXIST rather than replacing a file that appeared
        // since the caller chose the name.
        moved = ::link(temp_.c_str(), target.c_str()) == 0;
        if (moved) target_ = std::move(target);
        else if (errno != EEXIST) break;
    }
    return Settle(moved, durable);
}

void ReplacingFile::Abandon() {
    if (writer_.IsOpen()) writer_.Close();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace kovax
