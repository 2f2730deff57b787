/*
 * Resolves the BOX and FILE names of requests to paths inside a user's directories. Every lookup
 * first passes IsSingleName, so only a name that stays in its directory reaches the file system.
 * FindEntry tries the exact name, then a listing compared with SameNameIgnoringCase.
 * FindStoredMessage builds on FindEntry to pair a stored message with the page written beside it,
 * which MessagePagePath, StoredMessagePath and IsBoxOwnFile rely on.
 */
#include "extensions/userpages/box_names.h"

#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/box_store.h"
#include "common/user_lock.h"
#include "common/user_tree.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/file_name.h"
#include "platform/shift_jis.h"

namespace kovax::userpages {

namespace {

// A box may be a link the administrator made; a file is only ever one the
// system wrote, never a link that leads out of the tree.
bool IsKind(const std::string& path, EntryKind kind) {
    // stat follows a link, so a linked box directory counts; lstat does not, so a link named like
    // a file is never taken as one.
    struct stat st {};
    if (kind == EntryKind::kDirectory) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

// `name` without its extension when that is `ext` (any case), else nothing.
std::optional<std::string_view> StemWithExtension(std::string_view name, std::string_view ext) {
    // The name must be longer than the extension, so ".eml" alone gives no empty stem.
    if (name.size() <= ext.size() || !EndsWithIgnoreCase(name, ext)) return std::nullopt;
    return name.substr(0, name.size() - ext.size());
}

}  // namespace

bool IsSingleName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    // LastNameComponent returns the whole name only when nothing in it separates path parts, so
    // any separator it recognises makes the name longer than its last part and refuses it.
    return LastNameComponent(name).size() == name.size();
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // A lead byte with a byte after it starts a two-byte character: both bytes must match
        // exactly and the trail byte is skipped, so a trail byte that looks like an ASCII letter
        // is never folded; a lead byte in the last position is compared as ASCII.
        if (IsShiftJisLeadByte(static_cast<unsigned char>(a[i])) && i + 1 < a.size()) {
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
        } else if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> FindEntry(const std::string& dir, std::string_view name, EntryKind kind) {
    if (dir.empty() || !IsSingleName(name)) return std::nullopt;
    const std::string exact = JoinPath(dir, name);
    // The listing is read only when the exact name misses, so a twin differing in case never
    // shadows an exact match.
    if (IsKind(exact, kind)) return exact;
    std::vector<DirEntry> entries;
    ListDirectory(dir, "*", entries, /*ignoreCase=*/false, /*withSizes=*/false);
    for (const DirEntry& entry : entries) {
        if (!SameNameIgnoringCase(entry.name, name)) continue;
        const std::string path = JoinPath(dir, entry.name);
        if (IsKind(path, kind)) return path;
    }
    return std::nullopt;
}

bool IsStoredMessageStem(std::string_view stem) { return HasStoredNameShape(std::string(stem) + ".eml"); }

namespace {

struct StoredMessage {
    std::string message;
    std::string page;
};

// The stored message STEM.eml of `boxDir` and the page the box build wrote for
// it, where `file` is STEM followed by `extension` (any case) and STEM has the
// stored shape.
std::optional<StoredMessage> FindStoredMessage(const std::string& boxDir, std::string_view file,
                                               std::string_view extension) {
    const std::optional<std::string_view> stem = StemWithExtension(file, extension);
    if (!IsSingleName(file) || !stem || !IsStoredMessageStem(*stem)) return std::nullopt;
    const std::optional<std::string> message = FindEntry(boxDir, std::string(*stem) + ".eml", EntryKind::kFile);
    if (!message) return std::nullopt;
    const std::string_view stored = LastNameComponent(*message);
    // The page is named from the message as found on disk, its last four bytes (".eml" in any
    // case) replaced by ".htm": a request for STEM.HTM whose message is stored as stem.eml looks
    // for stem.htm, and must find it as a regular file.
    std::string page = JoinPath(boxDir, std::string(stored.substr(0, stored.size() - 4)) + ".htm");
    if (!IsKind(page, EntryKind::kFile)) return std::nullopt;
    return StoredMessage{*message, std::move(page)};
}

}  // namespace

std::optional<std::string> MessagePagePath(const std::string& boxDir, std::string_view file) {
    const std::optional<StoredMessage> found = FindStoredMessage(boxDir, file, ".htm");
    if (!found) return std::nullopt;
    return found->page;
}

std::optional<std::string> StoredMessagePath(const std::string& boxDir, std::string_view file) {
    const std::optional<StoredMessage> found = FindStoredMessage(boxDir, file, ".eml");
    if (!found) return std::nullopt;
    return found->message;
}

bool IsBoxOwnFile(const std::string& boxDir, std::string_view name) {
    for (const std::string_view own : {"summary.htm", "counter.dat", kUserLockFileName}) {
        if (EqualsIgnoreCase(name, own)) return true;
    }
    // Any .eml or .lock name counts, whether or not a message goes with it.
    if (EndsWithIgnoreCase(name, ".eml") || EndsWithIgnoreCase(name, ".lock")) return true;
    for (const std::string_view page : {".htm", ".html"}) {
        const std::optional<std::string_view> stem = StemWithExtension(name, page);
        // A page counts by the shape of its stem alone or, for any other stem, when a message of
        // that stem is in the box.
        if (stem && (IsStoredMessageStem(*stem) || FindEntry(boxDir, std::string(*stem) + ".eml", EntryKind::kFile))) {
            return true;
        }
    }
    return false;
}

}  // namespace kovax::userpages
