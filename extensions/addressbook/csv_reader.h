#pragma once
// Contacts from a CSV file with a header row (RFC 4180 quoting: fields with
// commas, quotes and line breaks). The columns are found by their names: the
// exports of the common address books (Google, Outlook, Thunderbird) and any
// header naming its columns Name, Email, Phone, ... in English or Japanese.
#include <string>
#include <string_view>
#include <vector>

#include "extensions/addressbook/contact.h"

namespace kovax::addressbook {

// The records of `text`, each a list of fields, with the line each starts on.
// A quote left open swallows the rest of the file into its field; `unclosedAt`
// then names the line where that record started (0 otherwise). A tab-separated
// file is read as such when its first line has tabs and no comma.
struct CsvRecord {
    size_t line = 0;
    std::vector<std::string> fields;
};
std::vector<CsvRecord> SplitCsv(std::string_view text, size_t& unclosedAt);

// The contacts of `text` (UTF-8). Linear in the input.
ReadResult ReadCsv(std::string_view text);

}  // namespace kovax::addressbook
