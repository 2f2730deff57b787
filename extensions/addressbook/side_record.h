#pragma once
// What the book keeps of an entry beyond its 280 bytes: the reading of the
// name, further e-mail addresses and a note. It lives in the book's ".extra"
// directory under the entry's own file name, where the entry file's commands
// and the book's counter never look; deleting an entry deletes it too.
//
// Writers hold the user's lock, as for the entry itself.
#include <string>
#include <string_view>
#include <vector>

namespace kovax::addressbook {

inline constexpr const char* kSideDirectory = ".extra";
// Longest texts kept, in Shift-JIS bytes.
inline constexpr size_t kMaxReadingBytes = 100;
inline constexpr size_t kMaxNoteBytes = 2000;
inline constexpr size_t kMaxOtherEmails = 20;

struct SideRecord {
    std::string reading;                  // Shift-JIS
    std::vector<std::string> otherEmails; // beyond the entry's own address
    std::string note;                     // Shift-JIS, may hold line breaks

    bool Empty() const { return reading.empty() && otherEmails.empty() && note.empty(); }
    bool operator==(const SideRecord&) const = default;
};

// The record of entry `name` in book `dir`; empty when there is none or it
// cannot be read.
SideRecord ReadSideRecord(const std::string& dir, std::string_view name);

// Stores the record (an empty one removes it). False when it could not be written.
bool WriteSideRecord(const std::string& dir, std::string_view name, const SideRecord& record);

void DeleteSideRecord(const std::string& dir, std::string_view name);

// The record file's text and back: one "KEY length" line per value, then the
// value's bytes and a line end. Unknown keys are passed over.
std::string FormatSideRecord(const SideRecord& record);
SideRecord ParseSideRecord(std::string_view text);

}  // namespace kovax::addressbook
