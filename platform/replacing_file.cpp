#include "platform/replacing_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/directory.h"
#include "platform/file_name.h"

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

// ".<name>." before the six random characters; a name too long for that form
// stands in shortened (FitFileName), so the temporary file can always be made.
std::string TemporaryPrefix(const std::string& target) {
    return "." + FitFileName(BaseNameOf(target), kMaxReplacedName) + ".";
}

std::atomic<FileStepHook> stepHook{nullptr};

void Step(FileStep step, const std::string& target) {
    if (const FileStepHook hook = stepHook.load(std::memory_order_relaxed)) hook(step, target);
}

// Moves `from` to a new name `prefix` + six characters in `dir`, never over an
// existing file: ext4 writes a file out at once when it replaces another.
bool MoveUnderUniqueName(const std::string& from, const std::string& dir, const std::string& prefix,
                         std::string& to) {
    static constexpr char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string base = dir;
    if (!base.empty() && base.back() != '/') base += '/';
    base += prefix;
    // The random tail of `from`'s own temporary name first.
    std::string tail = from.substr(from.size() >= 6 ? from.size() - 6 : 0);
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0)
            for (char& c : tail) c = kCharacters[random() % (sizeof kCharacters - 1)];
        to = base + tail;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) break;
        // No such rename here: a new empty file holds the name, replaced by `from`.
        const int fd = OpenUniqueFile(dir, prefix, to);
        return fd >= 0 && ::close(fd) == 0 && ::rename(from.c_str(), to.c_str()) == 0;
    }
    to.clear();
    return false;
}

}  // namespace

void SetFileStepHook(FileStepHook hook) { stepHook.store(hook); }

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
    const int fd = OpenUniqueFile(DirectoryOf(target), TemporaryPrefix(target), temp_);
    if (fd < 0) {
        temp_.clear();
        return false;
    }
    writer_.Adopt(fd);
    closed_ = false;
    if (::fchmod(fd, mode) != 0) {
        const int saved = errno;
        Abandon();
        errno = saved;
        return false;
    }
    Step(FileStep::kCreated, target_);
    return true;
}

bool ReplacingFile::Close(bool durable) { return CloseContent(durable); }

// Completes the content; on a failed write the temporary file is dropped.
bool ReplacingFile::CloseContent(bool durable) {
    if (temp_.empty()) return false;
    if (closed_) return true;
    if (writer_.Close(durable)) {
        closed_ = true;
        Step(FileStep::kWritten, target_);
        return true;
    }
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
    if (moved) {
        temp_.clear();
        Step(FileStep::kNamed, target_);
    }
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
        if (moved) {
            target_ = std::move(target);
            Step(FileStep::kNamed, target_);
        } else if (errno != EEXIST) {
            break;
        }
    }
    return Settle(moved, durable);
}

void ReplacingFile::Abandon() {
    if (writer_.IsOpen()) writer_.Close();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    closed_ = false;
}

FileGroup::~FileGroup() { Drop(); }

void FileGroup::Drop() {
    for (const Member& m : members_) ::unlink(m.temp.c_str());
    members_.clear();
    held_.clear();
}

std::string FileGroup::Hold(ReplacingFile& member, const std::function<std::string(int)>& candidate,
                            int attempts) {
    if (!member.CloseContent(false)) return {};
    std::string target;
    for (int n = 1; n <= attempts && target.empty(); ++n) {
        std::string path = candidate(n);
        if (path.empty()) continue;
        struct stat st {};
        if (!held_.contains(path) && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) target = std::move(path);
    }
    // Under a temporary name of the main file, so whoever finds it after a crash
    // can tell whose member it was.
    std::string temp;
    bool moved = false;
    if (target.empty()) {
        errno = EEXIST;
    } else {
        moved = MoveUnderUniqueName(member.temp_, DirectoryOf(main_), TemporaryPrefix(main_), temp);
    }
    const int saved = errno;
    if (!moved) {
        if (!temp.empty()) ::unlink(temp.c_str());
        member.Abandon();
        errno = saved;
        return {};
    }
    member.temp_.clear();
    member.Abandon();
    held_.insert(target);
    members_.push_back(Member{std::move(temp), target});
    return target;
}

bool FileGroup::Commit(ReplacingFile& main) {
    if (!main.CloseContent(false)) {
        Drop();
        return false;
    }
    size_t named = 0;
    bool ok = true;
    for (; named < members_.size() && ok; ++named) {
        ok = ::link(members_[named].temp.c_str(), members_[named].target.c_str()) == 0;
        if (ok) Step(FileStep::kNamed, members_[named].target);
    }
    if (!ok) --named;
    if (ok) ok = main.Commit();
    const int saved = errno;
    if (!ok) {
        for (size_t i = 0; i < named; ++i) ::unlink(members_[i].target.c_str());
        main.Abandon();
    }
    Drop();
    errno = ok ? 0 : saved;
    return ok;
}

}  // namespace kovax
