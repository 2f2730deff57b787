/*
 * Turns CSV or tab-separated text into contacts in three steps: SplitCsv splits the text into
 * records with their starting lines, MapColumns classifies the first non-blank record's names into
 * roles, and ToContact gathers each later record's cells by those roles. Header names are
 * normalised first (case, width, kana, punctuation), so many spellings of one column reach one
 * key. Email and phone columns are tied to a type column of the same group, and address columns
 * are grouped so that one address is assembled per contact. ReadCsv reports a header naming no
 * name or email column and a record left open by a quote, and stops past kMaxImportContacts.
 */
#include "extensions/addressbook/csv_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "extensions/addressbook/text_encoding.h"
#include "platform/ascii_text.h"

namespace kovax::addressbook {

namespace {

// ---- Splitting -----------------------------------------------------------

char SeparatorOf(std::string_view text) {
    // Only the first line decides: a tab there and no comma makes the whole file tab-separated;
    // otherwise commas separate, even when the first line has neither.
    const std::string_view first = text.substr(0, text.find('\n'));
    return first.find('\t') != std::string_view::npos && first.find(',') == std::string_view::npos ? '\t' : ',';
}

// ---- Column names --------------------------------------------------------

enum class Role {
    kIgnore, kFullName, kGiven, kFamily, kReading, kReadingGiven, kReadingFamily, kEmail, kPhone, kFax,
    kCompany, kDepartment, kTitle, kNote, kTypeLabel, kAddress,
};

enum class AddressPart { kFull, kStreet, kStreet2, kCity, kRegion, kPostal, kCountry };

struct Column {
    Role role = Role::kIgnore;
    std::string group;  // address columns: whose address; typed values: their type column's key
    AddressPart part = AddressPart::kFull;
    // Set only for email and phone columns, to the index of a type or label column whose group
    // equals this column's group.
    std::optional<size_t> typeColumn;
};

// Decodes one UTF-8 sequence at i and moves i past it. A byte below 0x80, a lead byte in the last
// position, an unknown lead byte, or a lead whose sequence would run past the end comes back as
// its own byte value, with i moved by one. Continuation bytes are masked, not checked.
uint32_t NextCodePoint(std::string_view s, size_t& i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80 || i + 1 >= s.size()) return s[i++] & 0xFF;
    if ((c & 0xE0) == 0xC0) {
        const uint32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
        const uint32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
        const uint32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        i += 4;
        return cp;
    }
    return s[i++] & 0xFF;
}

// A column name reduced to what tells columns apart: ASCII in lower case,
// full-width letters and digits as ASCII, katakana as hiragana, and no blanks or
// punctuation ("E-mail 1 - Value" is "email1value", "フリガナ（姓）" is "ふりがな姓").
std::string NormaliseHeader(std::string_view header) {
    // Walks code points, so a multi-byte character is mapped and kept or dropped as a whole.
    std::string out;
    for (size_t i = 0; i < header.size();) {
        uint32_t cp = NextCodePoint(header, i);
        // Full-width forms U+FF01 to U+FF5E move down by 0xFEE0 onto ASCII 0x21 to 0x7E, so U+FF21
        // becomes 'A', then 'a' two lines below.
        if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
        // Katakana U+30A1 to U+30F6 move down by 0x60 onto hiragana, e.g. U+30D5 becomes U+3075;
        // the long vowel mark U+30FC is outside the range and stays.
        if (cp >= 0x30A1 && cp <= 0x30F6) cp -= 0x60;
        if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
        // ASCII survives only as letters and digits, so full-width punctuation, already turned
        // into ASCII above, is dropped too. Above 0x7F everything stays except a few separators,
        // such as the ideographic space, the katakana middle dot and the byte order mark.
        const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                          (cp >= 0x80 && cp != 0x3000 && cp != 0x30FB && cp != 0xFF08 && cp != 0xFF09 &&
                           cp != 0x3001 && cp != 0x2019 && cp != 0xFEFF);
        if (keep) AppendUtf8(cp, out);
    }
    return out;
}

// Digits are dropped only for the exact-name test and the "tel" test, so numbered columns such as
// "name2" or "tel1" match; groups keep their digits.
std::string WithoutDigits(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c < '0' || c > '9') out += c;
    return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool OneOf(std::string_view key, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), key) != names.end();
}

// Whole-key matches on the normalised, digit-free name. Classify tries these before any of its
// substring rules, so a match here always decides the role.
std::optional<Role> ExactRole(std::string_view key) {
    if (OneOf(key, {"name", "fullname", "displayname", "名前", "氏名", "表示名", "ふるねーむ", "お名前", "姓名",
                    "contactname", "宛名"}))
        return Role::kFullName;
    if (OneOf(key, {"firstname", "givenname", "名"})) return Role::kGiven;
    if (OneOf(key, {"lastname", "familyname", "surname", "姓"})) return Role::kFamily;
    if (OneOf(key, {"yominame", "phoneticname", "reading", "furigana", "yomi", "よみ", "よみがな", "ふりがな", "読み",
                    "読みがな", "よみかな", "氏名よみがな", "氏名ふりがな", "名前よみがな", "名前ふりがな", "名前よみ",
                    "氏名よみ", "ふりがな氏名", "よみがな氏名", "表示名よみがな", "表示名ふりがな"}))
        return Role::kReading;
    if (OneOf(key, {"givennameyomi", "phoneticfirstname", "firstnameyomi", "よみがな名", "ふりがな名", "名よみがな",
                    "名ふりがな", "名よみ", "よみ名", "読み名", "名読み"}))
        return Role::kReadingGiven;
    if (OneOf(key, {"familynameyomi", "phoneticlastname", "lastnameyomi", "よみがな姓", "ふりがな姓", "姓よみがな",
                    "姓ふりがな", "姓よみ", "よみ姓", "読み姓", "姓読み"}))
        return Role::kReadingFamily;
    if (OneOf(key, {"jobtitle", "organizationtitle", "役職", "肩書", "肩書き", "役職名"})) return Role::kTitle;
    if (OneOf(key, {"department", "organizationdepartment", "部署", "部署名", "部門", "所属", "勤務先部署"}))
        return Role::kDepartment;
    if (OneOf(key, {"company", "companyname", "organization", "organizationname", "organisation", "会社", "会社名",
                    "勤務先", "勤務先名", "組織", "組織名"}))
        return Role::kCompany;
    if (OneOf(key, {"note", "notes", "memo", "comment", "comments", "めも", "備考", "のーと"})) return Role::kNote;
    return std::nullopt;
}

Column Of(Role role, std::string group = {}) {
    Column column;
    column.role = role;
    column.group = std::move(group);
    return column;
}

// Address columns: the part and the address they belong to ("business",
// "address1", "勤務先"), the text before the part's word.
std::optional<Column> AddressColumn(const std::string& h) {
    // The words are tried in table order and the first one found wins. "pobox" and
    // "extendedaddress" therefore come before "address", which is checked last. The group is the
    // text before the word: "businesscity" gives group "business" with part city, and
    // "address1street" gives group "address1" with part street.
    static constexpr std::array<std::pair<std::string_view, AddressPart>, 17> kWords{{
        {"pobox", AddressPart::kStreet2},      {"extendedaddress", AddressPart::kStreet2},
        {"street", AddressPart::kStreet},      {"番地", AddressPart::kStreet},
        {"city", AddressPart::kCity},          {"市区町村", AddressPart::kCity},
        {"postal", AddressPart::kPostal},      {"zip", AddressPart::kPostal},
        {"郵便番号", AddressPart::kPostal},    {"country", AddressPart::kCountry},
        {"国地域", AddressPart::kCountry},     {"state", AddressPart::kRegion},
        {"region", AddressPart::kRegion},      {"都道府県", AddressPart::kRegion},
        {"formatted", AddressPart::kFull},     {"所在地", AddressPart::kFull},
        {"address", AddressPart::kStreet},
    }};
    for (const auto& [word, part] : kWords) {
        const size_t at = h.find(word);
        if (at == std::string::npos) continue;
        Column column = Of(Role::kAddress, h.substr(0, at));
        column.part = part;
        // A lone "Address" column holds the whole address.
        if (word == "address" && column.group.empty()) column.part = AddressPart::kFull;
        return column;
    }
    // 住所 at the start of the name means the whole address; after a prefix, as in 勤務先住所, it is the
    // street of that prefix's group.
    if (const size_t at = h.find("住所"); at != std::string::npos) {
        Column column = Of(Role::kAddress, h.substr(0, at));
        column.part = at == 0 ? AddressPart::kFull : AddressPart::kStreet;
        return column;
    }
    return std::nullopt;
}

// Order matters: exact names first, then type and label columns before the mail test (so
// "email1type" is a type, not an email), fax before phone (so a name with both words is a fax),
// and reading columns are dropped before the address search.
Column Classify(const std::string& h) {
    const std::string key = WithoutDigits(h);
    if (auto role = ExactRole(key)) return Of(*role);
    const bool mail = Contains(h, "mail") || Contains(h, "めーる");
    if (Contains(h, "type") || Contains(h, "label") || Contains(h, "種類")) {
        // The group is the text before "type" or "label": "email1type" gives "email1", the same
        // group as "email1value". A name with only 種類 finds neither word and keeps the whole name
        // as its group.
        return Of(Role::kTypeLabel, h.substr(0, std::min(h.find("type"), h.find("label"))));
    }
    if (mail) {
        if (Contains(h, "display") || Contains(h, "表示名")) return {};
        // Dropping a trailing "value" makes the group match the type column's: "email1value"
        // becomes "email1".
        return Of(Role::kEmail, h.ends_with("value") ? h.substr(0, h.size() - 5) : h);
    }
    if (Contains(h, "fax") || Contains(h, "ふぁっくす") || Contains(h, "ふぁくす")) return Of(Role::kFax);
    // A name holding phone, 電話, 携帯 or mobile, or one that is exactly "tel" once its digits are
    // gone, is a phone, unless it also holds "assistant".
    if ((Contains(h, "phone") || Contains(h, "電話") || Contains(h, "携帯") || Contains(h, "mobile") ||
         key == "tel") &&
        !Contains(h, "assistant")) {
        return Of(Role::kPhone, h.ends_with("value") ? h.substr(0, h.size() - 5) : h);
    }
    if (Contains(h, "yomi") || Contains(h, "よみ") || Contains(h, "ふりがな") || Contains(h, "phonetic")) return {};
    if (auto address = AddressColumn(h)) return *address;
    return {};
}

// Each name is normalised once and classified. A second pass then applies the title rule and links
// email and phone columns to their type columns.
std::vector<Column> MapColumns(const std::vector<std::string>& header) {
    std::vector<Column> columns;
    std::vector<std::string> names;
    for (const std::string& field : header) {
        names.push_back(NormaliseHeader(field));
        columns.push_back(Classify(names.back()));
    }
    // Outlook's "Title" is Mr. or Ms. beside its "Job Title".
    const bool hasJobTitle = std::find(names.begin(), names.end(), "jobtitle") != names.end();
    for (size_t i = 0; i < columns.size(); ++i) {
        // A plain "title" is read as a job title only when no "jobtitle" column sits beside it.
        if (names[i] == "title") columns[i].role = hasJobTitle ? Role::kIgnore : Role::kTitle;
        if (columns[i].role != Role::kEmail && columns[i].role != Role::kPhone) continue;
        for (size_t t = 0; t < columns.size(); ++t) {
            // Every type column of the same group is visited, so with several the last one wins.
            if (Classify(names[t]).role == Role::kTypeLabel && columns[t].group == columns[i].group) {
                columns[i].typeColumn = t;
            }
        }
    }
    return columns;
}

// A cell may hold several values: Google joins them with " ::: ".
std::vector<std::string> SplitValues(std::string_view cell, bool addresses) {
    // Splits at every ":::", and for addresses also at commas, semicolons and blanks; pieces are
    // trimmed and empty ones dropped. E.g. "a@x, b@y ::: c@z" as addresses gives three values,
    // while a phone "03 1234 5678" stays one.
    std::vector<std::string> values;
    std::string current;
    const auto flush = [&] {
        const std::string_view v = Trim(current);
        if (!v.empty()) values.emplace_back(v);
        current.clear();
    };
    for (size_t i = 0; i < cell.size(); ++i) {
        if (cell.substr(i, 3) == ":::") {
            flush();
            // Together with the loop's ++i, this steps past all three colons.
            i += 2;
        } else if (addresses && (cell[i] == ',' || cell[i] == ';' || IsSpace(cell[i]))) {
            flush();
        } else {
            current += cell[i];
        }
    }
    flush();
    return values;
}

struct AddressParts {
    std::string full, street, street2, city, region, postal, country;
    bool Empty() const {
        return full.empty() && street.empty() && street2.empty() && city.empty() && region.empty() &&
               postal.empty() && country.empty();
    }
};

// Single-valued fields keep the first non-empty cell, and notes join every note cell with
// newlines. Emails, phones and faxes collect every value in column order. Address parts gather per
// group, with a blank between two cells for the same part.
Contact ToContact(const CsvRecord& record, const std::vector<Column>& columns) {
    Contact c;
    c.line = record.line;
    std::string given, family, reading, readingGiven, readingFamily;
    std::vector<std::string> addressOrder;
    std::map<std::string, AddressParts> addresses;
    // Trims the cell and gives an empty view past the record's end, which a type column index may
    // point to on a short record.
    const auto cell = [&](size_t i) -> std::string_view {
        return i < record.fields.size() ? Trim(record.fields[i]) : std::string_view();
    };
    const auto first = [](std::string& target, std::string_view value) {
        if (target.empty()) target = value;
    };
    for (size_t i = 0; i < columns.size() && i < record.fields.size(); ++i) {
        const Column& column = columns[i];
        const std::string_view value = cell(i);
        if (value.empty()) continue;
        switch (column.role) {
            case Role::kIgnore:
            case Role::kTypeLabel: break;
            case Role::kFullName: first(c.name, value); break;
            case Role::kGiven: first(given, value); break;
            case Role::kFamily: first(family, value); break;
            case Role::kReading: first(reading, value); break;
            case Role::kReadingGiven: first(readingGiven, value); break;
            case Role::kReadingFamily: first(readingFamily, value); break;
            case Role::kCompany: first(c.company, value); break;
            case Role::kDepartment: first(c.department, value); break;
            case Role::kTitle: first(c.title, value); break;
            case Role::kNote:
                if (!c.note.empty()) c.note += "\n";
                c.note += value;
                break;
            case Role::kEmail:
                for (std::string& address : SplitValues(value, true)) c.emails.push_back(std::move(address));
                break;
            case Role::kFax:
                for (std::string& number : SplitValues(value, false)) c.faxes.push_back(std::move(number));
                break;
            case Role::kPhone: {
                // A phone column counts as fax when its linked type cell contains "fax" in any
                // case, e.g. "Work Fax".
                const bool fax = column.typeColumn && ToLower(cell(*column.typeColumn)).find("fax") != std::string::npos;
                for (std::string& number : SplitValues(value, false)) {
                    (fax ? c.faxes : c.phones).push_back(std::move(number));
                }
                break;
            }
            case Role::kAddress: {
                // The map orders groups by name, so addressOrder keeps them in the order of their
                // first non-empty cell.
                if (!addresses.count(column.group)) addressOrder.push_back(column.group);
                AddressParts& a = addresses[column.group];
                std::string* target = nullptr;
                switch (column.part) {
                    case AddressPart::kFull: target = &a.full; break;
                    case AddressPart::kStreet: target = &a.street; break;
                    case AddressPart::kStreet2: target = &a.street2; break;
                    case AddressPart::kCity: target = &a.city; break;
                    case AddressPart::kRegion: target = &a.region; break;
                    case AddressPart::kPostal: target = &a.postal; break;
                    case AddressPart::kCountry: target = &a.country; break;
                }
                if (!target->empty()) *target += ' ';
                *target += value;
                break;
            }
        }
    }
    // If no full-name column had a value, the name falls back to the joined family and given
    // names, then to the company.
    if (c.name.empty()) c.name = JoinName(family, given);
    if (c.name.empty()) c.name = c.company;
    // A whole reading column wins; otherwise the family and given readings are joined, family
    // first.
    c.reading = !reading.empty() ? reading : JoinNonEmpty({readingFamily, readingGiven});
    // Only the first group with any part set gives the address, and a full-address cell there wins
    // over the assembled parts.
    for (const std::string& group : addressOrder) {
        const AddressParts& a = addresses[group];
        if (a.Empty()) continue;
        // Written in the Japanese order, from the postal code down.
        c.address = !a.full.empty() ? a.full : JoinNonEmpty({a.postal, a.region, a.city, a.street, a.street2, a.country});
        break;
    }
    return c;
}

// An empty line gives a record with one empty field, so it counts as blank here.
bool IsBlank(const CsvRecord& record) {
    return std::all_of(record.fields.begin(), record.fields.end(),
                       [](const std::string& field) { return Trim(field).empty(); });
}

}  // namespace

// One pass with two flags: quoted, and fieldStart, which lets a quote open a field only as its
// first character; a quote anywhere else is kept as text. Inside quotes, a doubled quote is one
// quote, and separators and line breaks are text. Line breaks inside quotes still advance line, so
// the next record gets the right starting line.
std::vector<CsvRecord> SplitCsv(std::string_view text, size_t& unclosedAt) {
    unclosedAt = 0;
    const char separator = SeparatorOf(text);
    std::vector<CsvRecord> records;
    // Every record starts with one empty field, so fields.back() always exists for the appends
    // below.
    CsvRecord record{1, {std::string()}};
    size_t line = 1;
    bool quoted = false;      // inside a quoted field
    bool fieldStart = true;   // nothing of the current field read yet
    const auto endRecord = [&] {
        records.push_back(std::move(record));
        record = CsvRecord{line, {std::string()}};
        fieldStart = true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    record.fields.back() += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++line;
                record.fields.back() += c;
            }
            continue;
        }
        if (c == '"' && fieldStart) {
            quoted = true;
            fieldStart = false;
        } else if (c == separator) {
            record.fields.emplace_back();
            fieldStart = true;
        } else if (c == '\n') {
            ++line;
            // Only a CR just before an unquoted LF is removed, which turns CRLF endings into plain
            // ends of record; CRs inside quotes stay in the field.
            if (!record.fields.back().empty() && record.fields.back().back() == '\r') record.fields.back().pop_back();
            endRecord();
        } else {
            record.fields.back() += c;
            fieldStart = false;
        }
    }
    // A quote still open at the end swallowed everything after it, and the line where that last
    // record began is reported.
    if (quoted) unclosedAt = record.line;
    // Text after the final newline becomes a record only if it holds something, so a trailing
    // newline adds no empty record.
    if (record.fields.size() > 1 || !record.fields.front().empty()) records.push_back(std::move(record));
    return records;
}

ReadResult ReadCsv(std::string_view text) {
    ReadResult result;
    result.format = FileFormat::kCsv;
    size_t unclosedAt = 0;
    std::vector<CsvRecord> records = SplitCsv(text, unclosedAt);
    // The first non-blank record is the header, so blank lines before it are passed over.
    auto it = std::find_if(records.begin(), records.end(), [](const CsvRecord& r) { return !IsBlank(r); });
    if (it == records.end()) return result;
    const std::vector<Column> columns = MapColumns(it->fields);
    // Without any email, full-name, given or family column, only a kNoHeader problem comes back,
    // its text being the header fields joined again by commas.
    const bool known = std::any_of(columns.begin(), columns.end(), [](const Column& c) {
        return c.role == Role::kEmail || c.role == Role::kFullName || c.role == Role::kGiven || c.role == Role::kFamily;
    });
    if (!known) {
        std::string header;
        for (const std::string& field : it->fields) header += (header.empty() ? "" : ",") + field;
        result.problems.push_back({it->line, ProblemKind::kNoHeader, LineExcerpt(header)});
        return result;
    }
    for (++it; it != records.end(); ++it) {
        if (IsBlank(*it)) continue;
        // The record with the open quote is reported and not read, since its last field holds the
        // rest of the file.
        if (unclosedAt != 0 && it->line == unclosedAt) {
            result.problems.push_back({it->line, ProblemKind::kUnclosedQuote,
                                       LineExcerpt(it->fields.empty() ? std::string() : it->fields.front())});
            continue;
        }
        // The check comes before the add, so exactly kMaxImportContacts contacts are kept, and the
        // flag is set only when another non-blank record follows them.
        if (result.contacts.size() >= kMaxImportContacts) {
            result.tooManyContacts = true;
            break;
        }
        result.contacts.push_back(ToContact(*it, columns));
    }
    return result;
}

}  // namespace kovax::addressbook
