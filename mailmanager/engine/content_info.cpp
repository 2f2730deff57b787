#include "mailmanager/engine/content_info.h"

#include <array>

#include "mailmanager/engine/header_fields.h"
#include "platform/ascii_text.h"

namespace kovax::engine {

namespace {

struct TableRow {
    std::string_view name;
    int32_t code;
};

constexpr std::array kMediaTypes = {
    TableRow{"application", 0}, TableRow{"audio", 1}, TableRow{"image", 2}, TableRow{"message", 3},
    TableRow{"multipart", 4}, TableRow{"text", 5}, TableRow{"video", 6},
};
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
    const size_t semi = std::min(value.find(';'), value.size());
    const size_t slash = std::min(value.find('/'), semi);
    SplitValue s;
    s.major = value.substr(0, slash);
    if (semi > slash + 1) s.minor = value.substr(slash + 1, semi - slash - 1);
    if (semi < value.size()) s.parameters = value.substr(semi + 1);
    return s;
}

}  // namespace

int32_t TableCode(std::string_view value, CodeTable table) {
    if (value.size() >= 2 && (value[0] == 'x' || value[0] == 'X') && value[1] == '-') return 0;
    if (value.empty()) return -1;
    switch (table) {
        case CodeTable::kMediaType: return Lookup(value, kMediaTypes);
        case CodeTable::kSubtype: return Lookup(value, kSubtypes);
        case CodeTable::kEncoding: return Lookup(value, kEncodings);
        case CodeTable::kDisposition: return Lookup(value, kDispositions);
    }
    return -1;
}

std::string ParamValue(std::string_view parameters, std::string_view name) {
    std::string key = ToLower(name);
    if (key.empty() || key.back() != '=') key += '=';
    const size_t at = ToLower(parameters).find(key);
    if (at == std::string::npos) return {};
    std::string_view value = parameters.substr(at + key.size());
    value = value.substr(0, value.find(';'));
    value = Trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = Trim(value.substr(1, value.size() - 2));
    return std::string(value);
}

void ContentInfo::Parse(std::string_view headerBlock) {
    std::string contentType = HeaderValue(headerBlock, "Content-Type: ", false);
    encoding = HeaderValue(headerBlock, "Content-Transfer-Encoding: ", false);
    const std::string contentDisposition = HeaderValue(headerBlock, "Content-Disposition: ", false);
    if (contentType.empty()) contentType = "text/plain;charset=us-ascii";
    if (encoding.empty()) encoding = "7bit";
    // Trimmed: RFC 2045 allows blanks around the token, and "base64 " must
    // still select its decoder.
    encoding = ToLower(Trim(encoding));

    const SplitValue ct = Split(contentType);
    type = ToLower(Trim(ct.major));
    subtype = ToLower(Trim(ct.minor));
    typeParameters = std::string(ct.parameters);

    disposition.clear();
    dispositionParameters.clear();
    if (!contentDisposition.empty()) {
        const SplitValue cd = Split(contentDisposition);
        disposition = ToLower(Trim(cd.major));
        dispositionParameters = std::string(cd.parameters);
    }

    typeCode = TableCode(type, CodeTable::kMediaType);
    subtypeCode = TableCode(subtype, CodeTable::kSubtype);
    encodingCode = TableCode(encoding, CodeTable::kEncoding);
    dispositionCode = TableCode(disposition, CodeTable::kDisposition);
}

}  // namespace kovax::engine
