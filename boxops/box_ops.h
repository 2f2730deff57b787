#pragma once
// Keeping a user's boxes in order: moving messages between boxes, the trash
// (delete, restore, delete for good, empty), and folders of the user's own.
//
// Every call here changes the user's data: the caller holds the user's lock
// (common/user_lock.h) for the whole call. The files are the truth; each call
// first runs Repair, so a call killed at any point is finished or undone by
// the next one (or by the next listing that calls Repair).
//
// A message is its stored ".eml" file plus, once the box build has made them,
// its page and the page's attachment files. A move links the ".eml" into the
// target box under a free stored name, builds its page there with the target's
// box word, then removes the source's attachment files, page and ".eml", in
// that order; an intent record (a dot file in the user directory) lists the
// moves begun, so Repair can tell a half-done move and finish it.
//
// Boxes. Built-in: "in" (受信箱), "out" (送信済み), "draft" (下書き) and
// "trash" (ゴミ箱); none of them, nor "addressbook", can be removed or renamed.
// A folder of the user's own is a directory "f" followed by a decimal number
// ("f1", "f2", ...), past every number in use or remembered by the trash (so a
// message restored later never lands in a newer folder that took the number
// of a removed one): a single, dotless, lower-case ASCII name, so it is a box
// to the index and the user total, the BOX checks find it in any case, and
// nothing a user types ever becomes part of a path. Its display name (UTF-8,
// the name the user typed, trimmed of blanks) is kept in the record file
// ".name" inside the folder, which mail-named files can never take; a rename
// rewrites only that file, so the pages that bake the box word stay right.
// Two folders never share a display name, and no folder takes the name or
// directory name of a built-in box or the address book, names being compared
// without regard to ASCII case, full-width forms of ASCII or blanks ("ＩＮ" is
// "in"). Box names given to the calls here are taken in any ASCII case.
//
// The trash remembers, for each message it holds, the box it came from and when
// it was deleted, in the record file ".origins" inside the trash box. A
// message in the trash without a line there came from "in".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovax::boxops {

inline constexpr const char* kInBox = "in";
inline constexpr const char* kOutBox = "out";
inline constexpr const char* kDraftBox = "draft";
inline constexpr const char* kTrashBox = "trash";
inline constexpr const char* kAddressBook = "addressbook";

// Longest display name of a folder, in bytes of UTF-8.
inline constexpr size_t kMaxDisplayNameBytes = 120;
// Most folders of one's own a user may have.
inline constexpr int kMaxFolders = 1000;
// Bounds of the auto-empty setting, in days.
inline constexpr int kMaxTrashDays = 3650;

struct Folder {
    std::string dirName;      // directory name in the user directory
    std::string displayName;  // UTF-8
    bool builtin = false;
};

// The built-in boxes in their fixed order (in, out, draft, trash), then the
// user's folders by display name. Built-ins are listed whether or not their
// directory exists yet.
std::vector<Folder> ListFolders(const std::string& userDir);

// The display name of a built-in box (受信箱, 送信済み, 下書き, ゴミ箱), in UTF-8;
// for any other name, the name itself. For a folder's own name, see
// FolderDisplayName.
std::string DisplayName(std::string_view dirName);
// The display name of `dirName` in `userDir`: a built-in's, a folder's record,
// or the directory name when there is no record.
std::string FolderDisplayName(const std::string& userDir, std::string_view dirName);

// Whether `dirName` (any ASCII case) is a box a message may be moved to or
// from: a built-in box or an existing folder of one's own.
bool IsBox(const std::string& userDir, std::string_view dirName);

enum class FolderError { kNone, kBadName, kExists, kReserved, kNotEmpty, kMissing, kFailed };

// Creates a folder named `displayNameUtf8` (valid UTF-8 without control
// characters, 1..kMaxDisplayNameBytes bytes after trimming white space; not
// a built-in's name). `dirName` gets its directory name on success.
FolderError CreateFolder(const std::string& userDir, std::string_view displayNameUtf8, std::string* dirName);
// Gives the folder `dirName` a new display name, by the rules of CreateFolder.
// Built-in boxes: kReserved.
FolderError RenameFolder(const std::string& userDir, std::string_view dirName, std::string_view newDisplayNameUtf8);
// Removes the folder `dirName`: when it holds no message, or, with
// `moveMessagesToTrash`, after moving its messages to the trash (kNotEmpty
// otherwise; kFailed when a message could not be moved, the folder then stays).
FolderError RemoveFolder(const std::string& userDir, std::string_view dirName, bool moveMessagesToTrash);

struct Outcome {
    std::vector<std::string> moved;                            // new stored names, in order
    std::vector<std::pair<std::string, std::string>> failed;  // file, reason
};

// Each takes stored ".eml" names of `fromBox` (the page's ".htm" name is taken
// for its message too), found as the BOX and FILE checks find them. A name that
// is no stored message of the box fails alone; the rest go on. Both boxes'
// counters, summaries and index rows (with their marks) follow the messages.
Outcome Move(const std::string& userDir, std::string_view fromBox, const std::vector<std::string>& files,
             std::string_view toBox);
// To the trash, remembering `fromBox`; from the trash itself, deletes for good.
Outcome Delete(const std::string& userDir, std::string_view fromBox, const std::vector<std::string>& files);
// Trash messages back to the box they came from ("in" when that box is gone).
// `moved` holds the new names, each in the box it went to.
Outcome Restore(const std::string& userDir, const std::vector<std::string>& files);
// Deletes messages of `box` for good: each message's attachment files, page
// and ".eml", its summary row and index row; the counter and the user total
// follow, and from the trash its origin line. `moved` holds the names deleted.
Outcome RemoveForGood(const std::string& userDir, std::string_view box, const std::vector<std::string>& files);
// RemoveForGood of the trash.
Outcome Purge(const std::string& userDir, const std::vector<std::string>& files);
// Deletes for good every message in the trash, or, with `olderThanDays`, those
// deleted at least that many days ago. `moved` holds the names deleted.
Outcome EmptyTrash(const std::string& userDir, std::optional<int> olderThanDays = std::nullopt);

// Finishes or undoes what a call killed midway left, from the intent record:
// a message linked into its target loses its source files, one not linked
// stays; the boxes named are then built as receive builds them (pages,
// summary, counter; the temporary files of the killed call go at once, as no
// writer works under the lock), the trash's record keeps only what the trash
// holds, the index rows move and the user total is recomputed. Also removes
// folders left half made or half removed. Cheap when there is nothing to do.
// Every call above runs it first.
void Repair(const std::string& userDir);

// U/list.ini [TRASH] EMPTYDAYS: 0 (off) when missing, not a number or out of
// 1..kMaxTrashDays.
int ReadTrashDays(const std::string& userDir);
// The receive hook: EmptyTrash(ReadTrashDays) when the setting is on. Never
// fails the caller; failures go to standard error.
void AutoEmptyTrash(const std::string& userDir);

// Test seam: crash tests stop their process at one file step (a link, an
// unlink, a page build, a record or counter write) to see what Repair finds.
// `step` names the kind of step, `path` the file. Unset, it costs a load.
using StepHook = void (*)(const char* step, const std::string& path);
void SetStepHook(StepHook hook);

}  // namespace kovax::boxops
