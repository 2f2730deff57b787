/*
 * Files drafts in the box "draft" and finishes the bookkeeping after a send. StoreDraft syncs the
 * composed file to disk, takes the user's lock, links the file into the box under a free name,
 * rebuilds the box pages, tells the index, and only then removes the draft it replaces. AfterSend,
 * under the same lock, sets the original's answered or forwarded flag and removes the draft that
 * was sent. RemoveDraftLocked expects its caller to hold the lock already.
 */
#include "extensions/send/draft_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boxops/box_ops.h"
#include "common/box_store.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "platform/failure_record.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/replacing_file.h"
#include "sender/sent_box.h"

namespace kovax::send {
namespace {

// Rejects what would break the line's "key=value; ..." syntax: an empty value, any byte up to 0x20
// (blanks and controls), 0x7F and ';'. Bytes of 0x80 and above pass, so Shift-JIS text is kept.
bool HeaderSafe(std::string_view value) {
    if (value.empty()) return false;
    for (const char c : value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ';') return false;
    return true;
}

}  // namespace

// mode is always written first; identity is dropped alone when unsafe, while origbox and origfile
// are written together or not at all, so DraftFill never reads one without the other. With an
// empty identity and a safe box and file, the line holds mode, origbox and origfile.
std::string DraftHeaderLine(std::string_view identity, Mode mode, std::string_view origBox,
                            std::string_view origFile) {
    std::string line = "X-Kovax-Draft: mode=" + std::string(ModeName(mode));
    if (HeaderSafe(identity)) line += "; identity=" + std::string(identity);
    if (HeaderSafe(origBox) && HeaderSafe(origFile))
        line += "; origbox=" + std::string(origBox) + "; origfile=" + std::string(origFile);
    return line + "\n";
}

bool RemoveDraftLocked(const std::string& userDir, const std::string& file) {
    const boxops::Outcome out = boxops::RemoveForGood(userDir, kDraftBox, {file});
    // True only when nothing failed and at least one file was moved; an outcome that moved nothing
    // counts as failure.
    return out.failed.empty() && !out.moved.empty();
}

DraftResult StoreDraft(const std::string& userDir, const std::string& messagePath,
                       const std::optional<StoredMessage>& replaces) {
    DraftResult result;
    {
        // The file is synced before the lock is taken, so the wait for the disk is not spent
        // holding it; the descriptor closes at the end of this block.
        FileDescriptor fd(::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
            result.error = "The draft cannot be written: " + std::string(std::strerror(errno));
            return result;
        }
    }
    const UserLock lock(userDir, kDraftLockWait);
    if (!lock.Held()) {
        result.error = "Your mail is busy; save the draft again in a moment.";
        return result;
    }
    const std::string boxDir = JoinPath(userDir, kDraftBox);
    // EEXIST is the usual case once the box has been made.
    if (::mkdir(boxDir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.error = "The draft box cannot be made: " + std::string(std::strerror(errno));
        return result;
    }
    // The box's mark is taken before the box changes, so NoteStored gets the state from before
    // this draft arrived.
    const mailindex::BoxMark before = mailindex::BoxMarkOf(userDir, kDraftBox);
    FailureRecord failures;
    BoxStore store(boxDir, ".eml", "draft_", failures);
    if (!store.Open()) {
        result.error = "The draft box cannot be opened: " + failures.Text();
        return result;
    }
    // After the link, the directory itself is synced so the new name survives a crash; an empty
    // name or a failed sync both report failures' text.
    result.file = store.LinkUnderFreeName(messagePath);
    if (result.file.empty() || !SyncDirectory(store.Dir())) {
        result.error = "The draft cannot be stored: " + failures.Text();
        return result;
    }
    sender::RebuildBoxPages(userDir, kDraftBox, kDraftBoxWord);
    mailindex::NoteStored(userDir, kDraftBox, {result.file}, before);
    // The new one first, the old one after: a failure between keeps both.
    if (replaces && replaces->file != result.file) RemoveDraftLocked(userDir, replaces->file);
    else RecomputeUserTotal(userDir);
    return result;
}

void AfterSend(const std::string& userDir, const ResolvedRequest& resolved, std::string& error) {
    // Only a reply or forward with a known original gets a mark; with no mark and no draft, the
    // lock is never taken.
    const bool mark = resolved.original && resolved.mode != Mode::kNew;
    if (!mark && !resolved.draft) return;
    const UserLock lock(userDir, kDraftLockWait);
    if (!lock.Held()) {
        error = "The mail was sent, but your mail was busy: the original's mark or the draft's removal was left undone.";
        return;
    }
    if (mark) {
        const mailindex::Flag flag =
            resolved.mode == Mode::kReply ? mailindex::Flag::kAnswered : mailindex::Flag::kForwarded;
        std::string openError;
        const std::unique_ptr<mailindex::MailIndex> index = mailindex::MailIndex::Open(userDir, &openError);
        // A failed index open and a failed flag give the same message; the draft is still removed
        // afterwards, and that removal's failure replaces the message.
        if (!index || !index->SetFlag(resolved.original->box, resolved.original->file, flag, true))
            error = "The mail was sent, but the original could not be marked.";
    }
    if (resolved.draft && !RemoveDraftLocked(userDir, resolved.draft->file))
        error = "The mail was sent, but its draft could not be removed.";
}

}  // namespace kovax::send
