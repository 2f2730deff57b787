/*
 * Moves delivered copies into the user's out box. FileSentCopy first keeps the copy among the
 * pending ones. FilePendingCopies then takes the user's lock, and FileAndRebuild files the pending
 * copies, regenerates the box pages from three templates through RebuildBoxPages and passes the
 * filed names to mailindex::NoteStored.
 */
#include "sender/sent_box.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/counter_file.h"
#include "common/pending_sent.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "mailindex/mail_index.h"
#include "mailmanager/tessivar.h"
#include "platform/file_descriptor.h"
#include "platform/html_text.h"

namespace kovax::sender {
namespace {

constexpr const char* kOutBox = "out";

// Under the user's lock.
FilingResult FileAndRebuild(const std::string& userDir) {
    FilingResult result;
    // The box's mark before filing, passed to NoteStored together with the filed names.
    const mailindex::BoxMark before = mailindex::BoxMarkOf(userDir, kOutBox);
    const PendingFiling filing = FilePendingSentCopies(userDir);
    // Stored means that nothing remains pending, copies left by earlier runs included.
    result.stored = filing.left == 0;
    if (!filing.error.empty()) result.error = filing.error;
    // When no copy was filed the box is unchanged, so the pages are not rebuilt.
    if (filing.filed == 0) return result;

    if (!RebuildBoxPages(userDir, kOutBox, kOutBoxWord)) {
        if (result.error.empty())
            result.error = "a page template of " + userDir + " is missing; the out box pages were not rebuilt";
        // The filed names are still noted, so the index learns of them without new pages; the
        // user's total is not recomputed on this path.
        mailindex::NoteStored(userDir, kOutBox, filing.names, before);
        return result;
    }
    // After the pages, which change the box directory too: the mark the index
    // takes then is the box's last, and all of it this writer's doing.
    mailindex::NoteStored(userDir, kOutBox, filing.names, before);
    RecomputeUserTotal(userDir);
    result.pagesRebuilt = true;
    return result;
}

}  // namespace

bool RebuildBoxPages(const std::string& userDir, std::string_view box, std::string_view word) {
    std::string page;
    std::string link;
    std::string attachmentLink;
    if (!ReadTemplate(userDir, "temp1.htm", page) || !ReadTemplate(userDir, "temp2.htm", link) ||
        !ReadTemplate(userDir, "temp3.htm", attachmentLink))
        return false;
    // The page template has every placeholder replaced; the two link templates have only their
    // first one replaced.
    ReplaceAll(page, kBoxPlaceholder, word);
    ReplaceFirst(link, kBoxPlaceholder, word);
    ReplaceFirst(attachmentLink, kBoxPlaceholder, word);
    const std::string dir = JoinPath(userDir, box);
    Tessivar_GenerateHTML(dir.c_str(), dir.c_str(), "*.eml", page.c_str(), link.c_str(), attachmentLink.c_str());
    return true;
}

bool ReadTemplate(const std::string& userDir, std::string_view name, std::string& text) {
    FileDescriptor fd(::open(JoinPath(userDir, name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    text.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t got = ReadFull(fd.Get(), buffer, sizeof buffer);
        // A read error ends the text just as end of file does; the template is still reported as
        // read.
        if (got <= 0) break;
        text.append(buffer, size_t(got));
    }
    text.resize(std::strlen(text.c_str()));
    return true;
}

bool ReplaceFirst(std::string& text, std::string_view pattern, std::string_view replacement) {
    const size_t at = text.find(pattern);
    if (at == std::string::npos) return false;
    text.replace(at, pattern.size(), replacement);
    return true;
}

FilingResult FilePendingCopies(const std::string& userDir, std::chrono::milliseconds lockWait) {
    // When nothing is pending, no lock is taken and the result reports everything as stored.
    if (!HasPendingSentCopies(userDir)) {
        FilingResult nothing;
        nothing.stored = true;
        return nothing;
    }
    const UserLock lock(userDir, lockWait);
    if (!lock.Held()) {
        FilingResult result;
        // TimedOut tells a busy lock apart from a failure to lock at all, whose cause is read from
        // errno.
        result.error = lock.TimedOut() ? "the out box is busy"
                                       : "the user directory " + userDir + " cannot be locked: " + std::strerror(errno);
        return result;
    }
    return FileAndRebuild(userDir);
}

FilingResult FileSentCopy(const std::string& userDir, const std::string& messagePath,
                          std::chrono::milliseconds lockWait) {
    // Kept before the wait: a sender stopped while it waits loses no copy.
    std::string keepError;
    // An empty name back from KeepPendingSentCopy means the copy was not kept.
    const bool kept = !KeepPendingSentCopy(userDir, messagePath, keepError).empty();
    if (!kept) {
        FilingResult result;
        result.error = "the copy cannot be kept: " + keepError;
        return result;
    }
    FilingResult result = FilePendingCopies(userDir, lockWait);
    // Kept is reported only when the copy is still pending after the filing attempt.
    result.kept = !result.stored;
    if (result.kept && !result.error.empty())
        result.error += "; the copy is kept and goes into the out box with the next request";
    return result;
}

}  // namespace kovax::sender
