#pragma once
// Sent copies that wait for the out box. A delivered mail is kept here first,
// durably, before its sender waits for the user's lock; whoever holds the lock
// next moves every waiting copy into the out box. So a copy is never lost to a
// busy lock or a sender stopped at its deadline, and nothing waits without
// limit for the lock.
//
// The directory is ".sent-pending" in the user directory: the dot keeps it out
// of the user total, and no name that mail or a request brings can reach it
// (those only ever name files inside a box directory).
#include <cstddef>
#include <string>
#include <vector>

namespace kovax {

inline constexpr const char* kPendingSentDirName = ".sent-pending";

// The directory of `userDir`'s waiting copies.
std::string PendingSentDirectory(const std::string& userDir);

// Keeps a copy of the message file at `messagePath` for `userDir`: written under
// a temporary name, flushed, renamed to a name of its own and the directory
// flushed. Needs no lock. The kept copy's path, or empty (with `error` set).
std::string KeepPendingSentCopy(const std::string& userDir, const std::string& messagePath, std::string& error);

// Whether any copy of `userDir` waits; needs no lock.
bool HasPendingSentCopies(const std::string& userDir);

struct PendingFiling {
    size_t filed = 0;    // copies now in the out box (its pages are then stale)
    std::vector<std::string> names;  // the names the filed copies took there
    size_t left = 0;     // copies that could not be moved and still wait
    std::string error;   // why the first of those could not
};

// Moves every waiting copy of `userDir` into its out box under its stored name
// (from its Date and Message-ID, never over another file) and flushes the box
// directory. The caller holds the user's lock (common/user_lock.h) and, when
// `filed` is not 0, rebuilds the out box pages. Cheap when nothing waits: one
// failed open of the directory.
PendingFiling FilePendingSentCopies(const std::string& userDir);

}  // namespace kovax
