/*
 * Reads a part's Content-Type, Content-Transfer-Encoding, Content-Disposition and Content-ID from
 * its header block into ContentInfo. Tokens are lower-cased and trimmed, then mapped to integer
 * codes through small name tables. Two parameter readers serve the stored parameter texts.
 * ParamValue is a plain substring search. ExtendedParamValue tokenizes with SplitParameters and
 * joins RFC 2231 sections in index order, percent-decoding the encoded ones and taking the charset
 * from the first section.
 */
#include "mailmanager/engine/content_info.h"

#include <array>
#include <vector>

#include "mailmanager/engine/header_fields.h"
#include "platform/ascii_text.h"

namespace kovax::engine {

namespace {

struct TableRow {
    std::string_view name;
    int32_t code;
};

// Each code here equals its enumerator in the header, which is how renderers compare TableCode
// results with the named constants.
constexpr std::array kMediaTypes = {
    TableRow{"application", 0}, TableRow{"audio", 1}, TableRow{"image", 2}, TableRow{"message", 3},
    TableRow{"multipart", 4}, TableRow{"text", 5}, TableRow{"video", 6},
};
// Row order does not matter: the names are distinct and Lookup matches on the name alone.
constexpr std::array kSubtypes = {
    TableRow{"jpeg", 5}, TableRow{"gif", 4}, TableRow{"mid", 8}, TableRow{"html", 3},
    TableRow{"plain", 1}, TableRow{"enriched", 2}, TableRow{"rfc822", 6},
    TableRow{"octet-stream", 7}, TableRow{"mixed", 9}, TableRow{"alternative", 10},
    TableRow{"digest", 11}, TableRow{"parallel", 12},
};
constexpr std::array kEncodings = {
    TableRow{"7bit", 0}, TableRow{"8bit", 1}, TableRow{"quoted-printable", 2},
    TableRow{"base64", 3}, TableRow{"binary", 4},
};
constexpr std::array kDispositions = {TableRow{"attachment", 1}, TableRow{"inline", 2}};

template <size_t N>
int32_t Lookup(std::string_view value, const std::array<TableRow, N>& rows) {
    // Linear, case-insensitive scan; -1 when no row matches.
    for (const auto& row : rows)
        if (EqualsIgnoreCase(value, row.name)) return row.code;
    return -1;
}

// Splits "a/b;params" into the text before the first "/", the text between it and
// the first ";", and the text after that ";".
struct SplitValue {
    std::string_view major, minor, parameters;
};

SplitValue Split(std::string_view value) {
    // find gives npos when the character is absent, and min clamps it to the size.
    // "text/plain;charset=x" gives semi 10 and slash 4, so "text", "plain" and "charset=x"; plain
    // "text" gives slash = semi = 4 and both later parts empty.
    const size_t semi = std::min(value.find(';'), value.size());
    const size_t slash = std::min(value.find('/'), semi);
    SplitValue s;
    s.major = value.substr(0, slash);
    // The strict comparison keeps slash + 1 from passing semi when there is no "/" or the minor
    // part is empty, as in "a/;p".
    if (semi > slash + 1) s.minor = value.substr(slash + 1, semi - slash - 1);
    if (semi < value.size()) s.parameters = value.substr(semi + 1);
    return s;
}

// Sections beyond this are ignored: real names take a handful.
constexpr int kMaxSections = 256;

struct RawParam {
    std::string attribute;  // lower case
    std::string value;      // unquoted
};

// The parameters of a parameter text in order, quoted values unquoted (a
// backslash quotes the next character); a ";" inside quotes does not split.
std::vector<RawParam> SplitParameters(std::string_view text) {
    std::vector<RawParam> params;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (IsSpace(text[i]) || text[i] == ';')) ++i;
        const size_t attrStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
        RawParam param{ToLower(Trim(text.substr(attrStart, i - attrStart))), {}};
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && IsSpace(text[i])) ++i;
            if (i < text.size() && text[i] == '"') {
                for (++i; i < text.size() && text[i] != '"'; ++i) {
                    // The backslash itself is dropped and the next character is taken literally; a
                    // backslash as the last character of the text is kept.
                    if (text[i] == '\\' && i + 1 < text.size()) ++i;
                    param.value += text[i];
                }
                // An unclosed quote takes the rest of the text as its value; text between a
                // closing quote and the next ";" is dropped.
                if (i < text.size()) ++i;  // the closing quote
                while (i < text.size() && text[i] != ';') ++i;
            } else {
                const size_t valueStart = i;
                while (i < text.size() && text[i] != ';') ++i;
                param.value = std::string(Trim(text.substr(valueStart, i - valueStart)));
            }
        }
        // A parameter with an empty attribute, such as "=x", is discarded.
        if (!param.attribute.empty()) params.push_back(std::move(param));
    }
    return params;
}

}  // namespace

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The "%" needs two more characters after it: "%4" at the end, or "%4g", is copied
        // unchanged and the scan goes on at the next character. "%41" gives "A".
        const int high = text[i] == '%' && i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
        if (low < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

ExtendedParam ExtendedParamValue(std::string_view parameters, std::string_view name) {
    // The star is part of the prefix, so the plain "name=" form is never read here; ParamValue
    // reads that one.
    const std::string prefix = ToLower(name) + "*";
    struct Section {
        bool encoded = false;
        bool present = false;
        std::string value;
    };
    std::vector<Section> sections;
    for (RawParam& param : SplitParameters(parameters)) {
        if (param.attribute.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(param.attribute).substr(prefix.size());
        int index = 0;
        // A bare "name*" is section 0 and is encoded.
        bool encoded = true;
        if (!rest.empty()) {  // "*<n>" or "*<n>*"
            encoded = rest.back() == '*';
            if (encoded) rest.remove_suffix(1);
            // Section numbers are limited to three digits before they are parsed.
            if (rest.empty() || rest.size() > 3) continue;
            index = 0;
            bool digits = true;
            for (const char c : rest) {
                if (c < '0' || c > '9') digits = false;
                // A non-digit makes index meaningless, but the digits flag discards the section
                // below.
                index = index * 10 + (c - '0');
            }
            // A leading zero ("*01") or a number of kMaxSections or more skips the parameter.
            if (!digits || index >= kMaxSections || (rest.size() > 1 && rest[0] == '0')) continue;
        }
        // Sections are indexed directly, and a gap stays not present.
        if (sections.size() <= static_cast<size_t>(index)) sections.resize(index + 1);
        if (sections[index].present) continue;  // the first of a repeated section counts
        sections[index] = Section{encoded, true, std::move(param.value)};
    }
    ExtendedParam result;
    // Joining stops at the first absent section, so with sections 0, 1 and 3 only 0 and 1 count;
    // with no section at all, found stays false.
    for (size_t k = 0; k < sections.size() && sections[k].present; ++k) {
        std::string_view value = sections[k].value;
        // Only an encoded section 0 carries charset'language'. With only one quote, the whole
        // value stays text and the charset stays empty.
        if (k == 0 && sections[k].encoded) {
            // charset'language'text; a value without both quotes names neither.
            const size_t first = value.find('\'');
            const size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
            if (second != std::string_view::npos) {
                result.charset = std::string(value.substr(0, first));
                value = value.substr(second + 1);
            }
        }
        // "n*0*=x''%41%42; n*1=C" gives charset "x" and bytes "ABC": the encoded section is
        // decoded, the other appended as it stands.
        result.bytes += sections[k].encoded ? PercentDecoded(value) : std::string(value);
        result.found = true;
    }
    return result;
}

int32_t TableCode(std::string_view value, CodeTable table) {
    // The "x-" test comes before the table, so an "x-" value gets 0 in every table, the same code
    // as application and 7bit.
    if (value.size() >= 2 && (value[0] == 'x' || value[0] == 'X') && value[1] == '-') return 0;
    if (value.empty()) return -1;
    switch (table) {
        case CodeTable::kMediaType: return Lookup(value, kMediaTypes);
        case CodeTable::kSubtype: return Lookup(value, kSubtypes);
        case CodeTable::kEncoding: return Lookup(value, kEncodings);
        case CodeTable::kDisposition: return Lookup(value, kDispositions);
    }
    // Reached only for a table value outside the four enumerators.
    return -1;
}

std::string ParamValue(std::string_view parameters, std::string_view name) {
    std::string key = ToLower(name);
    // A name given with its "=" is not doubled.
    if (key.empty() || key.back() != '=') key += '=';
    // The match is found in a lower-cased copy, and its offset is used on the original text.
    const size_t at = ToLower(parameters).find(key);
    if (at == std::string::npos) return {};
    std::string_view value = parameters.substr(at + key.size());
    value = value.substr(0, value.find(';'));
    value = Trim(value);
    // Quotes are removed only as an enclosing pair, and what was inside them is trimmed again.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = Trim(value.substr(1, value.size() - 2));
    return std::string(value);
}

void ContentInfo::Parse(std::string_view headerBlock) {
    std::string contentType = HeaderValue(headerBlock, "Content-Type: ", false);
    encoding = HeaderValue(headerBlock, "Content-Transfer-Encoding: ", false);
    const std::string contentDisposition = HeaderValue(headerBlock, "Content-Disposition: ", false);
    const std::string idField = HeaderValue(headerBlock, "Content-ID:", true);
    std::string_view id = Trim(idField);
    // Angle brackets are removed only as a pair; a lone "<" stays.
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    contentId = std::string(id);
    // The defaults are applied before splitting, so a header block with no Content-Type parses as
    // type "text", subtype "plain", parameters "charset=us-ascii".
    if (contentType.empty()) contentType = "text/plain;charset=us-ascii";
    if (encoding.empty()) encoding = "7bit";
    // Trimmed: RFC 2045 allows blanks around the token, and "base64 " must
    // still select its decoder.
    encoding = ToLower(Trim(encoding));

    const SplitValue ct = Split(contentType);
    type = ToLower(Trim(ct.major));
    subtype = ToLower(Trim(ct.minor));
    typeParameters = std::string(ct.parameters);

    // Cleared because Parse may run again on the same object; otherwise a block without
    // Content-Disposition would keep the previous part's values.
    disposition.clear();
    dispositionParameters.clear();
    if (!contentDisposition.empty()) {
        const SplitValue cd = Split(contentDisposition);
        disposition = ToLower(Trim(cd.major));
        dispositionParameters = std::string(cd.parameters);
    }

    // Codes come from the lower-cased, trimmed texts; an empty disposition gives -1.
    typeCode = TableCode(type, CodeTable::kMediaType);
    subtypeCode = TableCode(subtype, CodeTable::kSubtype);
    encodingCode = TableCode(encoding, CodeTable::kEncoding);
    dispositionCode = TableCode(disposition, CodeTable::kDisposition);
}

}  // namespace kovax::engine
