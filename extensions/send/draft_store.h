#pragma once
// Drafts in the box "draft", and what a send does to the messages it came
// from once it is done: the original gets its answered or forwarded mark and
// the draft it was sent from leaves the box.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/send/send_request.h"

namespace kovax::send {

// How long these writers wait for the user's lock.
inline constexpr std::chrono::milliseconds kDraftLockWait{10000};

// The "X-Kovax-Draft:" line (with its LF) that tells the compose page how to
// reopen a draft. A value that could break the line's syntax (";", a blank,
// a control character) is left out.
std::string DraftHeaderLine(std::string_view identity, Mode mode, std::string_view origBox,
                            std::string_view origFile);

struct DraftResult {
    std::string file;   // the draft's stored name in the box
    std::string error;  // empty on success
};

// Files the composed message at `messagePath` (a file on the user's file
// system, which it takes over) in the box "draft": durably linked in under a
// stored name, the box's pages, summary and counter rebuilt, the index told,
// the user total recomputed; then `replaces` (the draft it was opened from),
// if any, removed. Takes the user's lock.
DraftResult StoreDraft(const std::string& userDir, const std::string& messagePath,
                       const std::optional<StoredMessage>& replaces);

// Removes the draft `file` from the box "draft" for good, as the box
// operations delete trash messages. Call it holding the user's lock.
bool RemoveDraftLocked(const std::string& userDir, const std::string& file);

// After a send reported done: marks the original answered (reply) or
// forwarded (forward modes) in the index and removes the draft it was sent
// from. Takes the user's lock; what fails goes to `error`, the mail stays sent.
void AfterSend(const std::string& userDir, const ResolvedRequest& resolved, std::string& error);

}  // namespace kovax::send
