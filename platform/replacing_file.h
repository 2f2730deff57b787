#pragma once
// A file written under a temporary name in its target's directory and moved into
// place only once it is complete: a reader never sees half a file, and a crash or
// a failed write leaves the old file (or none) where it was.
#include <functional>
#include <string>
#include <sys/types.h>

#include "platform/text_writer.h"

namespace kovax {

class ReplacingFile {
public:
    ReplacingFile() = default;
    // Removes the temporary file when it was not committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file (".<name>.XXXXXX" next to `target`) with `mode`.
    // False (errno set) when it cannot be created.
    bool Open(const std::string& target, mode_t mode = 0644);

    // The writer for the content; valid between Open and Commit.
    TextWriter& Writer() { return writer_; }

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
    bool CloseContent(bool durable);
    bool Settle(bool moved, bool durable);

    TextWriter writer_;
    std::string target_;
    std::string temp_;
};

// Flushes the directory entry changes of `dir` to disk.
bool SyncDirectory(const std::string& dir);

}  // namespace kovax
