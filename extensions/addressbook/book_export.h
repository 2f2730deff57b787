#pragma once
// The whole book as a file another address book reads: vCard 3.0 in UTF-8, or
// CSV with a Japanese header row in Shift-JIS (as Excel in Japan opens it) or
// in UTF-8 with a byte order mark.
#include <string>
#include <vector>

#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/side_record.h"

namespace kovax::addressbook {

// One entry with its side record; texts in Shift-JIS.
struct BookRecord {
    std::string name;
    AddressEntry entry;
    SideRecord side;
};

// Every entry of the book in `dir`, in the book's listing order.
std::vector<BookRecord> LoadBook(const std::string& dir);

enum class ExportFormat { kVCard, kCsvShiftJis, kCsvUtf8 };

// The file's bytes, lines ending in CR LF.
std::string ExportBook(const std::vector<BookRecord>& book, ExportFormat format);

}  // namespace kovax::addressbook
