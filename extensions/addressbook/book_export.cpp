/*
 * Turns the stored address book into export files. LoadBook reads every entry together with its
 * side record and orders them by a key built from name and reading. ExportBook then writes either
 * vCard 3.0 cards or CSV rows. Stored texts are Shift-JIS, so the vCard path converts each field
 * to UTF-8 before escaping and folding it. The CSV is built in Shift-JIS and, for the UTF-8 form,
 * converted as a whole and prefixed with a byte order mark.
 */
#include "extensions/addressbook/book_export.h"

#include <algorithm>

#include "extensions/addressbook/reading_order.h"
#include "extensions/addressbook/text_encoding.h"

namespace kovax::addressbook {

namespace {

// RFC 6350 3.4: backslash, comma, semicolon and line breaks are escaped in text.
std::string VCardText(std::string_view utf8) {
    // Escapes byte by byte. A CR LF pair, a lone CR and a lone LF each become one "\n" escape; for
    // example, a,b CR LF c gives a\,b\nc.
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '\\' || c == ',' || c == ';') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            // Skips the LF of a CR LF pair, so the pair yields one escape rather than two.
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// RFC 6350 3.2: lines longer than 75 octets are folded, never inside a character.
void PutLine(std::string& out, std::string_view line) {
    // The first physical line holds 75 octets. Each continuation begins with the space the fold
    // adds, so it takes only 74 more octets to stay at 75.
    size_t limit = 75;
    while (line.size() > limit) {
        // The loop steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a
        // character's first byte. A 100-byte ASCII line splits into 75 bytes, then a space and the
        // last 25.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        out.append(line.substr(0, cut));
        out += "\r\n ";
        line.remove_prefix(cut);
        limit = 74;
    }
    out.append(line);
    out += "\r\n";
}

// Every stored field is Shift-JIS, so it is converted before any vCard escaping.
std::string Utf8Field(const AddressEntry& entry, EntryField field) { return SjisToUtf8(entry.Get(field)); }

void VCardOf(const BookRecord& record, std::string& out) {
    const AddressEntry& e = record.entry;
    // The name is escaped once and used twice: for FN, and as the first component of N with four
    // empty components after it.
    const std::string name = VCardText(SjisToUtf8(record.name));
    PutLine(out, "BEGIN:VCARD");
    PutLine(out, "VERSION:3.0");
    PutLine(out, "FN:" + name);
    PutLine(out, "N:" + name + ";;;;");
    // The reading is written both as X-PHONETIC-LAST-NAME and as SORT-STRING, and only when the
    // side record has one.
    if (!record.side.reading.empty()) {
        const std::string reading = VCardText(SjisToUtf8(record.side.reading));
        PutLine(out, "X-PHONETIC-LAST-NAME:" + reading);
        PutLine(out, "SORT-STRING:" + reading);
    }
    // Only the entry's own address carries PREF. The side record's other addresses follow without
    // it.
    if (const std::string email = Utf8Field(e, EntryField::Email); !email.empty()) {
        PutLine(out, "EMAIL;TYPE=INTERNET,PREF:" + VCardText(email));
    }
    for (const std::string& other : record.side.otherEmails) {
        PutLine(out, "EMAIL;TYPE=INTERNET:" + VCardText(SjisToUtf8(other)));
    }
    if (const std::string tel = Utf8Field(e, EntryField::Tel); !tel.empty()) {
        PutLine(out, "TEL;TYPE=VOICE:" + VCardText(tel));
    }
    if (const std::string fax = Utf8Field(e, EntryField::Fax); !fax.empty()) {
        PutLine(out, "TEL;TYPE=FAX:" + VCardText(fax));
    }
    const std::string company = Utf8Field(e, EntryField::Company);
    const std::string department = Utf8Field(e, EntryField::Department);
    // The department becomes ORG's second component only when present. A department without a
    // company gives ORG:;department.
    if (!company.empty() || !department.empty()) {
        PutLine(out, "ORG:" + VCardText(company) + (department.empty() ? "" : ";" + VCardText(department)));
    }
    if (const std::string title = Utf8Field(e, EntryField::Title); !title.empty()) {
        PutLine(out, "TITLE:" + VCardText(title));
    }
    if (const std::string address = Utf8Field(e, EntryField::Address); !address.empty()) {
        // The whole address goes into one ADR component, with two empty components before it and
        // four after.
        PutLine(out, "ADR;TYPE=WORK:;;" + VCardText(address) + ";;;;");
    }
    if (!record.side.note.empty()) PutLine(out, "NOTE:" + VCardText(SjisToUtf8(record.side.note)));
    PutLine(out, "END:VCARD");
}

// RFC 4180: a field with a comma, a quote or a line break is quoted.
std::string CsvField(std::string_view text) {
    // Only fields holding a comma, a quote, a CR or an LF are quoted. Inside, each quote is
    // doubled, so a"b,c becomes "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Shift-JIS texts; the header row is what the CSV reader maps back.
std::string CsvOf(const std::vector<BookRecord>& book) {
    // The header is written here in UTF-8 and converted, so the whole CSV is in one encoding
    // before the UTF-8 form converts it back.
    std::string out = Utf8ToSjis(
        "名前,よみがな,メールアドレス,その他のメールアドレス,会社,部署,役職,電話,FAX,住所,メモ\r\n");
    for (const BookRecord& r : book) {
        std::string others;
        // Other addresses are joined with ", " into one field, which CsvField then quotes because
        // of the comma.
        for (const std::string& email : r.side.otherEmails) others += (others.empty() ? "" : ", ") + email;
        // The order of these fields must match the header's columns one for one.
        const std::string fields[] = {
            r.name, r.side.reading, r.entry.Get(EntryField::Email), others,
            r.entry.Get(EntryField::Company), r.entry.Get(EntryField::Department), r.entry.Get(EntryField::Title),
            r.entry.Get(EntryField::Tel), r.entry.Get(EntryField::Fax), r.entry.Get(EntryField::Address),
            r.side.note,
        };
        bool first = true;
        for (const std::string& field : fields) {
            if (!first) out += ',';
            out += CsvField(field);
            first = false;
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

// Pairs each record with its sort key, sorts by key alone, and then moves the records out in that
// order. std::sort is not stable, so records with equal keys come out in no fixed order.
std::vector<BookRecord> LoadBook(const std::string& dir) {
    std::vector<std::pair<SortKey, BookRecord>> sorted;
    // Each name from EntryNames yields its entry and its side record read from the same directory.
    for (std::string& name : EntryNames(dir)) {
        BookRecord record{name, ReadEntry(dir, name), ReadSideRecord(dir, name)};
        SortKey key = MakeSortKey(record.name, record.side.reading);
        sorted.emplace_back(std::move(key), std::move(record));
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<BookRecord> book;
    book.reserve(sorted.size());
    for (auto& item : sorted) book.push_back(std::move(item.second));
    return book;
}

std::string ExportBook(const std::vector<BookRecord>& book, ExportFormat format) {
    switch (format) {
        case ExportFormat::kVCard: {
            std::string out;
            for (const BookRecord& record : book) VCardOf(record, out);
            return out;
        }
        case ExportFormat::kCsvShiftJis: return CsvOf(book);
        // EF BB BF is the UTF-8 byte order mark, placed before the converted CSV.
        case ExportFormat::kCsvUtf8: return "\xEF\xBB\xBF" + SjisToUtf8(CsvOf(book));
    }
    // Reached only for a value outside the three listed, which yields an empty file.
    return {};
}

}  // namespace kovax::addressbook
