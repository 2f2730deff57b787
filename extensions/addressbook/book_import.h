#pragma once
// Importing a contacts file into the book: what it would add, skip and fail to
// read (the preview), adding all of it or nothing, and the upload kept between
// the preview and the user's confirmation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/addressbook/contact.h"
#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/side_record.h"
#include "extensions/addressbook/text_encoding.h"

namespace kovax::addressbook {

// Imported names are cut to this many Shift-JIS bytes, so that the entry's file
// name (two hexadecimal digits a byte) stays a file name.
inline constexpr size_t kMaxImportNameBytes = 100;

struct PlannedEntry {
    size_t line = 0;
    std::string name;  // Shift-JIS, unique in the book
    AddressEntry entry;
    SideRecord side;
    std::vector<std::string> notes;  // UTF-8, for the preview: what was cut, replaced, renamed
};

enum class SkipReason { kInBook, kTwiceInFile, kNoAddress, kAddressTooLong };

struct SkippedContact {
    size_t line = 0;
    std::string name;   // UTF-8
    std::string email;  // UTF-8
    SkipReason reason;
};

struct ImportPlan {
    bool tooLarge = false;  // past kMaxImportBytes: nothing read
    TextEncoding encoding = TextEncoding::kAscii;
    ReadResult read;        // contacts moved out into `added` and `skipped`
    std::vector<PlannedEntry> added;
    std::vector<SkippedContact> skipped;
    size_t lostCharacters = 0;  // characters Shift-JIS lacks, stored as "?"

    // Whether confirming may add anything: refused whole past a limit.
    bool Acceptable() const { return !tooLarge && !read.tooManyContacts && !added.empty(); }
};

// Reads `file` (any supported format and encoding) against the book in `dir`:
// a contact whose address the book or an earlier contact of the file already
// has is skipped, as is one without a usable address; a name the book already
// uses gets a number.
ImportPlan PlanImport(std::string_view file, const std::string& dir);

// Adds every planned entry, or none: on a failed write the entries written so
// far are removed again. Recomputes the book's counter. The caller holds the
// user's lock and planned under it.
bool ApplyImport(const ImportPlan& plan, const std::string& dir);

// The upload kept in the user directory (a dot name, outside the user's total)
// until it is confirmed. Returns the token that confirms it; empty on failure.
// A newer upload replaces an older one, whose token then confirms nothing.
std::string KeepPendingImport(const std::string& userDir, std::string_view file);

// The kept upload when `token` is the one KeepPendingImport gave and the upload
// is younger than an hour; nothing otherwise.
std::optional<std::string> PendingImport(const std::string& userDir, std::string_view token);

void DropPendingImport(const std::string& userDir);

}  // namespace kovax::addressbook
