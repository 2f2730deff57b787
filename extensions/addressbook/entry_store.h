#pragma once
// The address book of one user: a directory holding one 280-byte file per entry,
// named HexName(entry name) + ".dat", and "counter.dat", the directory's size.
// The entry name lives only in the file name, so names that differ in ASCII case
// are one entry and are listed in lower case.
//
// Writers hold the user's UserLock (common/user_lock.h) around an entry change
// and the counter updates that follow it; these functions take no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_sink.h"

namespace kovax::addressbook {

inline constexpr size_t kEntrySize = 280;

enum class EntryField { Email, Company, Title, Department, Tel, Fax, Address };

struct FieldLayout {
    EntryField field;
    size_t offset;
    size_t size;            // the text holds at most size - 1 bytes and its NUL
    const char* parameter;  // the request parameter that fills it
};

// The seven fields in file order.
inline constexpr std::array<FieldLayout, 7> kEntryFields{{
    {EntryField::Email, 0, 50, "EMAIL"},
    {EntryField::Company, 50, 50, "COMPANY"},
    {EntryField::Title, 100, 20, "TITLE"},
    {EntryField::Department, 120, 20, "DEPARTMENT"},
    {EntryField::Tel, 140, 20, "TEL"},
    {EntryField::Fax, 160, 20, "FAX"},
    {EntryField::Address, 180, 100, "ADDRESS"},
}};

const FieldLayout& LayoutOf(EntryField field);

// The content of one entry file. Default: all zero, every field empty.
class AddressEntry {
public:
    AddressEntry() : bytes_{} {}

    // The field's text, up to its first NUL.
    std::string Get(EntryField field) const;
    // Stores `text` up to its first NUL, cut to the field's longest text without
    // splitting a double-byte Shift-JIS character; the rest of the field is zero.
    void Set(EntryField field, std::string_view text);

    const std::array<unsigned char, kEntrySize>& Bytes() const { return bytes_; }
    std::array<unsigned char, kEntrySize>& Bytes() { return bytes_; }

private:
    std::array<unsigned char, kEntrySize> bytes_;
};

// HexName(name) + ".dat".
std::string EntryFileName(std::string_view name);

// Creates or replaces the entry `name` in the address book `dir` in one step,
// then recomputes the book's counter. False when the entry could not be written
// (a missing directory, for one); the directory is then unchanged.
bool WriteEntry(const std::string& dir, std::string_view name, const AddressEntry& entry);

// Creates or replaces the entry file alone, leaving the counter to the caller
// (which writes many entries and counts once).
bool StoreEntryFile(const std::string& dir, std::string_view name, const AddressEntry& entry);

// True when the book holds an entry file for `name`.
bool EntryExists(const std::string& dir, std::string_view name);

// The names of every entry in the book, in no particular order.
std::vector<std::string> EntryNames(const std::string& dir);

// The entry `name`; all zero when it is missing or cannot be read. A short file
// gives what it holds, the rest zero.
AddressEntry ReadEntry(const std::string& dir, std::string_view name);
// The same for the entry file at `path`.
AddressEntry ReadEntryFile(const std::string& path);

// Removes the entry `name` and its side record (a missing one is no error),
// then recomputes the book's counter.
void DeleteEntry(const std::string& dir, std::string_view name);

// Writes as `dir`/counter.dat the sizes of the files in `dir` whose names do not
// begin with "." (the previous counter file included) plus 4, stopping at the
// largest count rather than wrapping. Returns the count; nothing when `dir`
// cannot be listed or the counter not written.
std::optional<uint32_t> RecomputeBookCounter(const std::string& dir);

enum class ListStyle {
    Option,     // one <OPTION> per entry, for the edit and delete choice lists
    Recipient,  // To and Cc check boxes and the address per entry, numbered from 1
};

// The name of a recipient row's parameter: `prefix` ("TO", "CC", "EMAIL") and
// the row number in at least four digits ("TO0001").
std::string RowParameter(std::string_view prefix, size_t row);

// Puts one row per entry of `dir` whose file name matches `pattern` into
// `out`, in the order of reading_order.h. Files whose name is not a
// HexName followed by an extension (counter.dat, dot files, anything else) are
// no entries and take no number. Names and fields are HTML-escaped. A directory
// that cannot be listed gives no rows.
void ListEntries(const std::string& dir, const std::string& pattern, ListStyle style, ByteSink& out);

// The wildcard of the entries whose names start with `prefix`, ignoring ASCII
// case; every entry when it is empty.
std::string EntryPattern(std::string_view prefix);

// The entry name a file name stands for: its part before the first "." read as
// pairs of hexadecimal digits (either case). Nothing when that part is empty, is
// not made of such pairs, or decodes to a NUL byte.
std::optional<std::string> EntryNameOf(std::string_view fileName);

}  // namespace kovax::addressbook
