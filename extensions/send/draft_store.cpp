#include "extensions/send/draft_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/box_store.h"
#include "common/counter_file.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "extensions/userpages/box_names.h"
#include "mailindex/mail_index.h"
#include "platform/failure_record.h"
#include "platform/file_descriptor.h"
#include "platform/file_name.h"
#include "platform/replacing_file.h"
#include "sender/sent_box.h"

namespace kovax::send {
namespace {

bool HeaderSafe(std::string_view value) {
    if (value.empty()) return false;
    for (const char c : value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ';') return false;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ReadSmallFile(const std::string& path, size_t limit) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::string text;
    if (!fd.Valid()) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadFull(fd.Get(), buffer, sizeof buffer);
        if (got <= 0 || text.size() + size_t(got) > limit) break;
        text.append(buffer, size_t(got));
        if (size_t(got) < sizeof buffer) break;
    }
    return text;
}

// The attachment files a draft's page links: the names between the
// attachment link format's text before and after its "%s", as the box build
// wrote them (percent-encoded). Only files the box does not keep for itself.
std::vector<std::string> LinkedAttachments(const std::string& userDir, const std::string& boxDir,
                                           const std::string& pagePath) {
    std::vector<std::string> names;
    std::string format;
    if (!sender::ReadTemplate(userDir, "temp3.htm", format)) return names;
    sender::ReplaceFirst(format, sender::kBoxPlaceholder, kDraftBoxWord);
    const size_t fill = format.find("%s");
    if (fill == std::string::npos || fill == 0) return names;
    const std::string before = format.substr(0, fill);
    const std::string after = format.substr(fill + 2);
    // A page is as long as its message's text; the box build writes no larger one.
    const std::string page = ReadSmallFile(pagePath, 64u * 1024 * 1024);
    for (size_t at = page.find(before); at != std::string::npos; at = page.find(before, at + 1)) {
        const size_t start = at + before.size();
        size_t end = after.empty() ? std::string::npos : page.find(after, start);
        end = std::min({end, page.find('"', start), page.find('<', start)});
        if (end == std::string::npos) break;
        const std::string name = PercentDecoded(std::string_view(page).substr(start, end - start));
        if (userpages::IsSingleName(name) && !userpages::IsBoxOwnFile(boxDir, name) && !IsReservedBoxName(name))
            names.push_back(name);
    }
    return names;
}

}  // namespace

std::string DraftHeaderLine(std::string_view identity, Mode mode, std::string_view origBox,
                            std::string_view origFile) {
    std::string line = "X-Kovax-Draft: mode=" + std::string(ModeName(mode));
    if (HeaderSafe(identity)) line += "; identity=" + std::string(identity);
    if (HeaderSafe(origBox) && HeaderSafe(origFile))
        line += "; origbox=" + std::string(origBox) + "; origfile=" + std::string(origFile);
    return line + "\n";
}

bool RemoveDraftLocked(const std::string& userDir, const std::string& file) {
    const std::string boxDir = JoinPath(userDir, kDraftBox);
    if (!userpages::StoredMessagePath(boxDir, file)) return false;
    const std::string stem = file.substr(0, file.size() - 4);
    const std::string page = JoinPath(boxDir, stem + ".htm");
    for (const std::string& name : LinkedAttachments(userDir, boxDir, page)) ::unlink(JoinPath(boxDir, name).c_str());
    const bool removed = ::unlink(JoinPath(boxDir, file).c_str()) == 0;
    ::unlink(page.c_str());
    SyncDirectory(boxDir);
    if (auto index = mailindex::MailIndex::Open(userDir)) index->Remove(kDraftBox, file);
    sender::RebuildBoxPages(userDir, kDraftBox, kDraftBoxWord);
    RecomputeUserTotal(userDir);
    return removed;
}

DraftResult StoreDraft(const std::string& userDir, const std::string& messagePath,
                       const std::optional<StoredMessage>& replaces) {
    DraftResult result;
    {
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
    if (::mkdir(boxDir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.error = "The draft box cannot be made: " + std::string(std::strerror(errno));
        return result;
    }
    const mailindex::BoxMark before = mailindex::BoxMarkOf(userDir, kDraftBox);
    FailureRecord failures;
    BoxStore store(boxDir, ".eml", "draft_", failures);
    if (!store.Open()) {
        result.error = "The draft box cannot be opened: " + failures.Text();
        return result;
    }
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
        if (!index || !index->SetFlag(resolved.original->box, resolved.original->file, flag, true))
            error = "The mail was sent, but the original could not be marked.";
    }
    if (resolved.draft && !RemoveDraftLocked(userDir, resolved.draft->file))
        error = "The mail was sent, but its draft could not be removed.";
}

}  // namespace kovax::send
