/*
 * Keeps sent messages durably in a per-user waiting directory and later files them into the out
 * box. KeepPendingSentCopy copies the message to a ".part_" file, flushes it, renames it to a
 * unique ".eml" name and flushes the directory. FilePendingSentCopies, run under the user's lock,
 * lists those names, sorts them and links each into the out box through BoxStore. Partial files
 * never match the listing, so a half-written copy is not filed.
 */
#include "common/pending_sent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "common/box_store.h"
#include "common/user_tree.h"
#include "platform/failure_record.h"
#include "platform/file_descriptor.h"
#include "platform/replacing_file.h"

namespace kovax {
namespace {

constexpr const char* kKeptExtension = ".eml";
// Kept copies before their rename; never taken for a waiting copy.
constexpr const char* kPartialPrefix = ".part_";

std::string ErrorText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// Names starting with a dot, such as ".part_" files and "." and "..", are left out, as is a bare
// ".eml".
bool Kept(const std::string& name) {
    return name.size() > std::strlen(kKeptExtension) && name[0] != '.' &&
           name.compare(name.size() - std::strlen(kKeptExtension), std::string::npos, kKeptExtension) == 0;
}

// A name no other keeper takes: the time, the process and a random part.
std::string KeptName() {
    // The name starts with microseconds since the epoch, so sorting names as text orders them by
    // time while those counts have the same number of digits. The process id and 16 random hex
    // digits keep two keepers apart within one microsecond.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char name[96];
    std::snprintf(name, sizeof name, "%lld_%ld_%016llx%s",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                  static_cast<long>(::getpid()), static_cast<unsigned long long>(random()), kKeptExtension);
    return name;
}

std::vector<std::string> KeptNames(const std::string& dir);

// Copies in 64 KiB blocks until ReadFull returns 0. A read or write failure removes the partial
// file. If mkostemp fails, `partial` still holds the template.
bool CopyPartial(const std::string& messagePath, const std::string& dir, std::string& partial, std::string& error) {
    FileDescriptor source(::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid()) {
        error = ErrorText("cannot read", messagePath, errno);
        return false;
    }
    partial = JoinPath(dir, std::string(kPartialPrefix) + "XXXXXX");
    FileDescriptor out(::mkostemp(partial.data(), O_CLOEXEC));
    if (!out.Valid()) {
        error = ErrorText("cannot create a file in", dir, errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ReadFull(source.Get(), buffer.data(), buffer.size());
        if (got == 0) return true;
        if (got < 0 || !WriteFull(out.Get(), buffer.data(), size_t(got))) {
            error = ErrorText(got < 0 ? "cannot read" : "cannot write", got < 0 ? messagePath : partial, errno);
            ::unlink(partial.c_str());
            return false;
        }
    }
}

}  // namespace

std::string PendingSentDirectory(const std::string& userDir) { return JoinPath(userDir, kPendingSentDirName); }

std::string KeepPendingSentCopy(const std::string& userDir, const std::string& messagePath, std::string& error) {
    const std::string dir = PendingSentDirectory(userDir);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = ErrorText("cannot make", dir, errno);
        return {};
    }
    // A copy, never a link to the message: a second link is how filing knows a
    // copy already reached the box.
    std::string partial;
    if (!CopyPartial(messagePath, dir, partial, error)) return {};
    bool written = true;
    // The copy is reopened to flush it, because CopyPartial's descriptors close when it returns.
    // The rename waits until the data is on disk.
    if (FileDescriptor copy(::open(partial.c_str(), O_RDONLY | O_CLOEXEC)); !copy.Valid() || ::fsync(copy.Get()) != 0) {
        error = ErrorText("cannot flush", partial, errno);
        written = false;
    }
    const std::string kept = JoinPath(dir, KeptName());
    if (written && ::rename(partial.c_str(), kept.c_str()) != 0) {
        error = ErrorText("cannot rename", partial, errno);
        written = false;
    }
    if (!written) {
        ::unlink(partial.c_str());
        return {};
    }
    // When the directory flush fails, the kept path is still returned with `error` set, so callers
    // should judge success by the path.
    if (!SyncDirectory(dir)) {
        error = ErrorText("cannot flush", dir, errno);
        // The copy is there; only its durability is in doubt.
    }
    return kept;
}

namespace {
std::vector<std::string> KeptNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (Kept(entry->d_name)) names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    return names;
}
}  // namespace

bool HasPendingSentCopies(const std::string& userDir) { return !KeptNames(PendingSentDirectory(userDir)).empty(); }

// Each copy is removed because it is already linked, or filed, or counted as left. Entries that
// are not regular files are skipped without being counted. Only the first failure's text is kept.
PendingFiling FilePendingSentCopies(const std::string& userDir) {
    PendingFiling result;
    const std::string dir = PendingSentDirectory(userDir);
    std::vector<std::string> names = KeptNames(dir);
    if (names.empty()) return result;
    // Oldest first, so the box gets them in the order they were sent.
    std::sort(names.begin(), names.end());

    FailureRecord failures;
    BoxStore store(JoinPath(userDir, "out"), ".eml", "corvash_", failures);
    if (!store.Open()) {
        result.left = names.size();
        result.error = "the out box cannot be opened: " + failures.Text();
        return result;
    }
    for (const std::string& name : names) {
        const std::string path = JoinPath(dir, name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A second link means the copy reached the box before a crash cut the
        // move short: only the waiting name remains to go.
        if (info.st_nlink > 1) {
            ::unlink(path.c_str());
            continue;
        }
        std::string stored = store.LinkUnderFreeName(path);
        if (stored.empty()) {
            ++result.left;
            if (result.error.empty()) result.error = "a kept copy cannot be filed: " + failures.Text();
            continue;
        }
        ++result.filed;
        result.names.push_back(std::move(stored));
    }
    // The out box is flushed only when something was filed, and the waiting directory's flush
    // result is not reported.
    if (result.filed > 0 && !SyncDirectory(store.Dir())) result.error = ErrorText("cannot flush", store.Dir(), errno);
    SyncDirectory(dir);
    return result;
}

}  // namespace kovax
