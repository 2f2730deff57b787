/*
 * Reads vCard text into contacts in stages. SplitLines numbers the physical lines. Unfold joins
 * folded and quoted-printable continuations into logical lines, and each keeps its first line's
 * number. ParseProperty splits each line into name, parameters and raw value. A CardBuilder per
 * card collects values until END:VCARD, when Finish fills in the fallbacks for name, reading and
 * address. Values are decoded (quoted-printable or base64, then charset) before their escapes are
 * read, and the card's VERSION decides which escapes apply.
 */
#include "extensions/addressbook/vcard_reader.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "extensions/addressbook/text_encoding.h"
#include "platform/ascii_text.h"

namespace kovax::addressbook {

namespace {

struct PhysicalLine {
    size_t number;
    std::string_view text;
};

// Lines ending in LF or CR LF (a lone CR stays in its line).
std::vector<PhysicalLine> SplitLines(std::string_view text) {
    std::vector<PhysicalLine> lines;
    size_t number = 1;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back({number++, line});
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The part of a property line before its value: up to the first colon that is
// not inside a quoted parameter value.
std::optional<size_t> ValueColon(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        // A quote toggles the state, so the colon inside TYPE="a:b" is passed over.
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) return i;
    }
    return std::nullopt;
}

bool IsQuotedPrintableLine(std::string_view line) {
    const auto colon = ValueColon(line);
    if (!colon) return false;
    // The word is searched for anywhere in the head, so both ENCODING=QUOTED-PRINTABLE and the
    // bare 2.1 parameter count.
    const std::string head = ToLower(line.substr(0, *colon));
    return head.find("quoted-printable") != std::string::npos;
}

struct LogicalLine {
    size_t number;
    std::string text;
};

// RFC 2425 folding (a line break followed by a blank continues the line) and
// the quoted-printable soft line break (a value line ending in "=").
std::vector<LogicalLine> Unfold(const std::vector<PhysicalLine>& lines) {
    std::vector<LogicalLine> logical;
    bool softBreak = false;
    for (const PhysicalLine& line : lines) {
        // After a soft break the next physical line is appended whole, blanks included. Only a
        // folded line loses its one leading blank or tab.
        if (!logical.empty() && softBreak) {
            logical.back().text += line.text;
        } else if (!logical.empty() && !line.text.empty() && (line.text[0] == ' ' || line.text[0] == '\t')) {
            logical.back().text += line.text.substr(1);
        } else {
            // A new logical line keeps the number of its first physical line, and that is the
            // number problems report.
            logical.push_back({line.number, std::string(line.text)});
        }
        std::string& current = logical.back().text;
        // This is tested on the joined text, so a chain of '=' endings keeps joining. The '=' is
        // dropped here because the decoder would keep a lone trailing '=' as text.
        softBreak = current.ends_with('=') && IsQuotedPrintableLine(current);
        if (softBreak) current.pop_back();
    }
    return logical;
}

struct Property {
    std::string name;                 // upper case, without a group prefix
    std::vector<std::string> types;   // upper case: TYPE= values and bare 2.1 types
    std::string encoding;             // upper case
    std::string charset;
    bool preferred = false;
    bool irmcName = false;            // SOUND;X-IRMC-N: the reading of N
    std::string value;                // as it stood in the line
};

std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::string Unquote(std::string_view value) {
    value = Trim(value);
    // Trims first, then removes one pair of surrounding quotes; a lone quote is kept.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

void AddTypes(std::string_view list, std::vector<std::string>& types) {
    // Splits at every comma and upper-cases each trimmed item, so "work, voice" adds WORK and
    // VOICE.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        types.push_back(ToUpper(Trim(list.substr(0, comma))));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

std::optional<Property> ParseProperty(std::string_view line) {
    const auto colon = ValueColon(line);
    if (!colon) return std::nullopt;
    Property property;
    property.value = std::string(line.substr(*colon + 1));
    std::string_view head = line.substr(0, *colon);
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    // The loop runs one past the end so the last part is pushed there. Parts therefore always
    // holds at least the name, which keeps front() below valid.
    for (size_t i = 0; i <= head.size(); ++i) {
        if (i < head.size() && head[i] == '"') quoted = !quoted;
        if (i == head.size() || (head[i] == ';' && !quoted)) {
            parts.push_back(head.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string_view name = Trim(parts.front());
    // A group prefix is cut at the last dot, so "item1.TEL" becomes TEL.
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    property.name = ToUpper(name);
    // Keys with '=' other than those below are ignored, and the CHARSET value keeps the case it
    // was written in.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = Trim(parts[i]);
        const size_t eq = part.find('=');
        const std::string key = ToUpper(Trim(part.substr(0, eq)));
        const std::string value = eq == std::string_view::npos ? std::string() : Unquote(part.substr(eq + 1));
        if (eq == std::string_view::npos) {
            // vCard 2.1 names types and encodings bare.
            if (key == "QUOTED-PRINTABLE" || key == "BASE64") property.encoding = key;
            else if (key == "X-IRMC-N") property.irmcName = true;
            else property.types.push_back(key);
        } else if (key == "TYPE") {
            AddTypes(value, property.types);
        } else if (key == "ENCODING") {
            property.encoding = ToUpper(value);
        } else if (key == "CHARSET") {
            property.charset = value;
        } else if (key == "PREF") {
            property.preferred = true;
        }
    }
    // A TYPE=pref value lands in types, so it marks the property preferred too.
    if (std::find(property.types.begin(), property.types.end(), "PREF") != property.types.end()) {
        property.preferred = true;
    }
    return property;
}

bool HasType(const Property& property, std::string_view type) {
    return std::find(property.types.begin(), property.types.end(), type) != property.types.end();
}

std::string QuotedPrintableDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // The two characters after '=' are read as hex only when both exist and both are hex
        // digits. "=41" gives 'A', while "=G1" or a trailing "=4" stays as written.
        if (in[i] == '=' && i + 2 < in.size()) {
            const int high = HexDigitValue(in[i + 1]);
            const int low = HexDigitValue(in[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += in[i];
    }
    return out;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string Base64Decode(std::string_view in) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        const int v = Base64Value(c);
        // Characters outside the alphabet are skipped, and that includes padding '=' and line
        // breaks.
        if (v < 0) continue;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        // Each full 8 bits gives a byte. "QQ==" yields 65 ('A') after the second Q, and the 4 bits
        // left over are dropped.
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The value's text in UTF-8, before vCard escapes are read.
std::string RawValue(const Property& property) {
    if (property.encoding == "QUOTED-PRINTABLE") {
        return CharsetToUtf8(QuotedPrintableDecode(property.value), property.charset);
    }
    if (property.encoding == "B" || property.encoding == "BASE64") {
        return CharsetToUtf8(Base64Decode(property.value), property.charset);
    }
    // An unencoded value is taken as already UTF-8, whatever CHARSET says.
    return property.value;
}

// A text value with its backslash escapes read (RFC 6350 3.4); vCard 2.1
// escapes only the semicolon.
std::string Unescape(std::string_view value, bool modern) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            // Other escapes keep their backslash, and in 2.1 every escape but \; does.
            if (next == ';' || (modern && (next == ',' || next == '\\'))) {
                out += next;
                ++i;
                continue;
            }
            if (modern && (next == 'n' || next == 'N')) {
                out += '\n';
                ++i;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// The components of a structured value (N, ORG, ADR), split at the
// semicolons no backslash escapes.
std::vector<std::string> Components(std::string_view value, bool modern) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        // The character after a backslash is skipped so an escaped semicolon does not split;
        // Unescape then reads it within its part.
        if (i < value.size() && value[i] == '\\') {
            ++i;
            continue;
        }
        // It also splits at the end, so an empty value gives one empty part and "Yamada;Taro;;;"
        // gives five.
        if (i == value.size() || value[i] == ';') {
            parts.push_back(std::string(Trim(Unescape(value.substr(start, i - start), modern))));
            start = i + 1;
        }
    }
    return parts;
}

// What one card has gathered while its lines are read.
struct CardBuilder {
    Contact contact;
    // Stays false until a VERSION line is seen, so lines before it are read with 2.1 escaping.
    bool modern = false;  // version 3.0 or 4.0
    std::string nameFamily, nameGiven;
    std::string phoneticFamily, phoneticGiven, sortString, soundFamily, soundGiven;
    std::string label;
    bool addressPreferred = false;

    void Take(const Property& p) {
        const std::string& n = p.name;
        if (n == "VERSION") {
            // Any version not starting with "2" counts as modern.
            modern = !Trim(p.value).starts_with("2");
            return;
        }
        // Pictures, sounds and keys are large and of no use to the book.
        if (n == "PHOTO" || n == "LOGO" || n == "KEY" || (n == "SOUND" && !p.irmcName && p.encoding != "QUOTED-PRINTABLE" &&
                                                         (p.encoding == "B" || p.encoding == "BASE64"))) {
            return;
        }
        const std::string raw = RawValue(p);
        // Used only by branches that want plain text. Structured values are split first by
        // Components, which unescapes each part.
        const auto text = [&] { return std::string(Trim(Unescape(raw, modern))); };
        if (n == "FN") {
            contact.name = text();
        } else if (n == "N") {
            const auto parts = Components(raw, modern);
            nameFamily = parts.size() > 0 ? parts[0] : "";
            nameGiven = parts.size() > 1 ? parts[1] : "";
        } else if (n == "X-PHONETIC-LAST-NAME") {
            phoneticFamily = text();
        } else if (n == "X-PHONETIC-FIRST-NAME") {
            phoneticGiven = text();
        } else if (n == "SORT-STRING") {
            sortString = text();
        } else if (n == "SOUND") {
            const auto parts = Components(raw, modern);
            soundFamily = parts.size() > 0 ? parts[0] : "";
            soundGiven = parts.size() > 1 ? parts[1] : "";
        } else if (n == "EMAIL") {
            std::string address = text();
            if (StartsWithIgnoreCase(address, "mailto:")) address.erase(0, 7);
            if (address.empty()) return;
            auto& emails = contact.emails;
            // A preferred address goes to the front, so of two preferred ones the later ends up
            // first.
            emails.insert(p.preferred ? emails.begin() : emails.end(), std::move(address));
        } else if (n == "TEL") {
            std::string number = text();
            if (StartsWithIgnoreCase(number, "tel:")) number.erase(0, 4);
            if (number.empty()) return;
            // The FAX type alone chooses the fax list; preferred numbers go first as with e-mail.
            auto& list = HasType(p, "FAX") ? contact.faxes : contact.phones;
            list.insert(p.preferred ? list.begin() : list.end(), std::move(number));
        } else if (n == "ORG") {
            const auto parts = Components(raw, modern);
            // The first component is the company, and the rest are joined as the department. The
            // min keeps begin()+1 within range for an empty list.
            if (!parts.empty()) contact.company = parts[0];
            contact.department = JoinNonEmpty(
                std::vector<std::string_view>(parts.begin() + std::min<size_t>(1, parts.size()), parts.end()));
        } else if (n == "TITLE") {
            contact.title = text();
        } else if (n == "ADR") {
            // The first ADR is kept unless a later one is preferred while the kept one is not. A
            // preferred address is never replaced.
            if (!contact.address.empty() && (addressPreferred || !p.preferred)) return;
            auto parts = Components(raw, modern);
            // Padding to seven components keeps the indexes below valid for short values, and it
            // drops anything past the country.
            parts.resize(7);
            // Post box, extended, street, locality, region, postal code, country:
            // written in the Japanese order, from the postal code down.
            contact.address = JoinNonEmpty({parts[5], parts[4], parts[3], parts[2], parts[1], parts[0], parts[6]});
            addressPreferred = p.preferred;
        } else if (n == "LABEL") {
            // Only the first LABEL is kept, and Finish uses it only when no ADR gave an address.
            if (label.empty()) label = text();
        } else if (n == "NOTE") {
            if (!contact.note.empty()) contact.note += "\n";
            contact.note += text();
        }
    }

    Contact Finish() {
        // The name falls back from FN to N (family, then given), then to the company.
        if (contact.name.empty()) contact.name = JoinName(nameFamily, nameGiven);
        if (contact.name.empty()) contact.name = contact.company;
        // Readings sort by the family name, so it comes first whatever the script.
        std::string reading = JoinNonEmpty({phoneticFamily, phoneticGiven});
        // The reading is the first non-empty of the phonetic fields, SORT-STRING and SOUND, in
        // that order.
        if (reading.empty()) reading = sortString;
        if (reading.empty()) reading = JoinNonEmpty({soundFamily, soundGiven});
        contact.reading = reading;
        if (contact.address.empty()) contact.address = label;
        // The contact is moved out, so the builder must not be used after Finish.
        return std::move(contact);
    }
};

bool IsLine(std::string_view line, std::string_view expected) {
    return EqualsIgnoreCase(Trim(line), expected);
}

}  // namespace

bool LooksLikeVCard(std::string_view text) {
    // Some lines of junk may come first; a CSV file never has such a line.
    text = text.substr(0, 64 * 1024);
    for (size_t at = 0; at < text.size();) {
        // On the last line find gives npos and the substring runs to the end; `at` then passes the
        // size and the loop ends.
        std::string_view line = text.substr(at, text.find('\n', at) - at);
        at += line.size() + 1;
        while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
        if (StartsWithIgnoreCase(line, "BEGIN:VCARD")) return true;
    }
    return false;
}

ReadResult ReadVCards(std::string_view text) {
    ReadResult result;
    result.format = FileFormat::kVCard;
    std::optional<CardBuilder> card;
    size_t cardLine = 0;
    for (const LogicalLine& line : Unfold(SplitLines(text))) {
        if (IsLine(line.text, "BEGIN:VCARD")) {
            // A BEGIN inside an open card reports the open one against its BEGIN line and drops
            // what it gathered.
            if (card) result.problems.push_back({cardLine, ProblemKind::kUnclosedCard, "BEGIN:VCARD"});
            // The cap is checked when a card starts, so reading stops at the first card past the
            // limit. Cards already taken are kept.
            if (result.contacts.size() >= kMaxImportContacts) {
                result.tooManyContacts = true;
                return result;
            }
            card.emplace();
            cardLine = line.number;
            continue;
        }
        // END:VCARD with no open card is not matched here. It falls through and is reported as
        // outside a card.
        if (IsLine(line.text, "END:VCARD") && card) {
            Contact contact = card->Finish();
            contact.line = cardLine;
            result.contacts.push_back(std::move(contact));
            card.reset();
            continue;
        }
        if (Trim(line.text).empty()) continue;
        if (!card) {
            result.problems.push_back({line.number, ProblemKind::kOutsideCard, LineExcerpt(line.text)});
            continue;
        }
        const auto property = ParseProperty(line.text);
        if (!property) {
            result.problems.push_back({line.number, ProblemKind::kNoColon, LineExcerpt(line.text)});
            continue;
        }
        card->Take(*property);
    }
    // A card still open at the end is reported and not taken.
    if (card) result.problems.push_back({cardLine, ProblemKind::kUnclosedCard, "BEGIN:VCARD"});
    return result;
}

}  // namespace kovax::addressbook
