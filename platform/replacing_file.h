#pragma once
// A file written under a temporary name in its target's directory and moved into
// place only once it is complete: a reader never sees half a file, and a crash or
// a failed write leaves the old file (or none) where it was.
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "platform/file_name.h"
#include "platform/text_writer.h"

namespace kovax {

// Longest target name whose temporary name (".<name>.XXXXXX") still fits a
// file name. Names the system makes stay within it, so a temporary file always
// tells whose it is; a longer target gets a shortened temporary name.
inline constexpr size_t kMaxReplacedName = kMaxFileNameBytes - 8;

// Test seam: crash tests stop their process at one step of one file to see what
// the next run finds. Unset, it costs a load per step.
enum class FileStep { kCreated, kWritten, kNamed };
using FileStepHook = void (*)(FileStep step, const std::string& target);
void SetFileStepHook(FileStepHook hook);

class ReplacingFile {
public:
    ReplacingFile() = default;
    // Removes the temporary file when it was not committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file (".<name>.XXXXXX" next to `target`, see
    // kMaxReplacedName) with `mode`.
    // False (errno set) when it cannot be created.
    bool Open(const std::string& target, mode_t mode = 0644);

    // The writer for the content; valid between Open and Commit.
    TextWriter& Writer() { return writer_; }

    // Completes the content under the temporary name; a later Commit only names
    // it. False (the temporary file removed) when a write failed.
    bool Close(bool durable = false);

    // Closes the content and renames it over the target. With `durable`, file and
    // directory reach the disk first. False (the target untouched, the temporary
    // file removed) when any write or the rename failed.
    bool Commit(bool durable = false);

    // As Commit, but never replaces an existing file of the target's name: false
    // with errno EEXIST when one exists (even an empty one).
    bool CommitNew(bool durable = true);

    // As CommitNew, for the first free name among `candidate(1)`, `candidate(2)`,
    // ... `candidate(attempts)` (full paths; an empty one is skipped). Target()
    // then names the file made. False with errno EEXIST when none was free.
    bool CommitFirstFree(const std::function<std::string(int)>& candidate, int attempts, bool durable = false);

    // Drops the temporary file; the target stays as it was.
    void Abandon();

    const std::string& Target() const { return target_; }

private:
    friend class FileGroup;
    bool CloseContent(bool durable);
    bool Settle(bool moved, bool durable);

    TextWriter writer_;
    std::string target_;
    std::string temp_;
    bool closed_ = false;
};

// A file and the files it links (a page and its attachments), made to appear
// together. Members wait, complete, under temporary names of the main file
// (".<main name>.XXXXXX"); once the main file is complete they are linked under
// their names, the main file takes its name, and only then do the members'
// temporary names go. A crash leaves the main file with all its members, or
// temporary files only: a member's temporary name still linked elsewhere while
// the main file is missing marks that link as one to remove.
class FileGroup {
public:
    explicit FileGroup(std::string mainTarget) : main_(std::move(mainTarget)) {}
    // Drops the members not committed.
    ~FileGroup();
    FileGroup(const FileGroup&) = delete;
    FileGroup& operator=(const FileGroup&) = delete;

    // Takes `member` (written, not committed) for the first of `candidate(1)` ...
    // `candidate(attempts)` (full paths; an empty one is skipped) that is neither
    // in the directory nor held. That path, or empty (errno set, the member
    // dropped) when its content failed or no name was free.
    std::string Hold(ReplacingFile& member, const std::function<std::string(int)>& candidate, int attempts);

    // Names the members, then `main` (written, not committed). False (errno
    // set), with nothing named, when a member's name was taken meanwhile or any
    // step failed.
    bool Commit(ReplacingFile& main);

private:
    struct Member {
        std::string temp;
        std::string target;
    };
    void Drop();

    std::string main_;
    std::vector<Member> members_;
    std::unordered_set<std::string> held_;  // members' targets: a page may hold thousands
};

// Flushes the directory entry changes of `dir` to disk.
bool SyncDirectory(const std::string& dir);

}  // namespace kovax
