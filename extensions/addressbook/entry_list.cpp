// The choice lists of the address book pages.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/user_tree.h"
#include "extensions/addressbook/entry_store.h"
#include "extensions/addressbook/reading_order.h"
#include "extensions/addressbook/side_record.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"
#include "platform/html_text.h"

namespace kovax::addressbook {

namespace {

// An entry's name decoded from its file name, that file name, and the key it is sorted by.
struct ListedEntry {
    std::string name;
    std::string fileName;
    SortKey key;
};

// A missing directory or a failed listing gives an empty list. Files whose names do not decode to
// an entry name are skipped, and each kept entry's side record supplies the reading for its sort
// key.
std::vector<ListedEntry> CollectEntries(const std::string& dir, const std::string& pattern) {
    std::vector<DirEntry> files;
    std::vector<ListedEntry> entries;
    // Hex digits and extension in either case, as a case-blind file system matches them.
    if (dir.empty() || !ListDirectory(dir, pattern, files, /*ignoreCase=*/true, /*withSizes=*/false)) {
        return entries;
    }
    for (DirEntry& file : files) {
        if (file.isDirectory) continue;
        if (auto name = EntryNameOf(file.name)) {
            SortKey key = MakeSortKey(*name, ReadSideRecord(dir, *name).reading);
            entries.push_back({std::move(*name), std::move(file.name), std::move(key)});
        }
    }
    // The listing's own order is the file system's; the book reads in あいうえお order.
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.key < b.key; });
    return entries;
}

std::string OptionRow(const ListedEntry& entry) {
    const std::string name = HtmlText(entry.name);
    // The escaped name is both the option's value and its visible text.
    return "<OPTION VALUE=\"" + name + "\">" + name + "\r\n";
}

std::string RecipientRow(const std::string& dir, const ListedEntry& entry, size_t number) {
    // Each row reads its entry's file for the email. The TO, CC and EMAIL inputs share the row
    // number, so ReadChoice can pair TO0003, CC0003 and EMAIL0003 again.
    const std::string email = HtmlText(ReadEntryFile(JoinPath(dir, entry.fileName)).Get(EntryField::Email));
    std::string row;
    row += "<INPUT TYPE=\"CHECKBOX\" NAME=\"" + RowParameter("TO", number) + "\" VALUE=\"TO\">To\r\n";
    row += "<INPUT TYPE=\"CHECKBOX\" NAME=\"" + RowParameter("CC", number) + "\" VALUE=\"CC\">CC\r\n";
    row += "<INPUT TYPE=\"HIDDEN\" NAME=\"" + RowParameter("EMAIL", number) + "\" SIZE=0  VALUE=\"" + email +
           "\">\r\n";
    row += HtmlText(entry.name) + "(" + email + ")<BR>\r\n";
    return row;
}

}  // namespace

void ListEntries(const std::string& dir, const std::string& pattern, ListStyle style, ByteSink& out) {
    // Rows are numbered from 1 in sorted order, the same numbering that ReadChoice walks from row
    // 1.
    size_t number = 0;
    for (const ListedEntry& entry : CollectEntries(dir, pattern)) {
        ++number;
        out.Put(style == ListStyle::Option ? OptionRow(entry) : RecipientRow(dir, entry, number));
    }
}

std::string RowParameter(std::string_view prefix, size_t row) {
    char digits[24];
    // At least four digits, zero-padded: row 7 gives "TO0007", and row 12345 gives "TO12345".
    std::snprintf(digits, sizeof digits, "%04zu", row);
    return std::string(prefix) + digits;
}

std::string EntryPattern(std::string_view prefix) {
    // An empty prefix lists every entry; otherwise the prefix is hex-encoded as entry file names
    // are, so the pattern matches names that start with it.
    return prefix.empty() ? "*.dat" : HexName(prefix) + "*.dat";
}

std::optional<std::string> EntryNameOf(std::string_view fileName) {
    const std::string_view hex = fileName.substr(0, fileName.find('.'));
    // The part before the first dot must be a non-empty, even run of hex digits. Each pair is one
    // byte of the name, e.g. "4162.dat" gives "Ab".
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string name;
    name.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigitValue(hex[i]);
        const int low = HexDigitValue(hex[i + 1]);
        // A digit with a negative value, or the pair "00" that would put a NUL into the name,
        // rejects the whole file name.
        if (high < 0 || low < 0 || (high | low) == 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
    }
    return name;
}

}  // namespace kovax::addressbook
