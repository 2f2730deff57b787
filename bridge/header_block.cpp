/*
 * Builds a response header block line by line. Each name must be made of token characters and each
 * value must hold no control character but tab; the first refusal sets a sticky flag, so every
 * later call and Finish fail too. ContentDisposition builds its value before the same line check,
 * and Finish writes the block through the handler context and stores its length.
 */
#include "bridge/header_block.h"

#include <cstring>

#include "platform/ascii_text.h"

namespace kovax::bridge {

namespace {

// RFC 9110 token characters: what a header name and a disposition type are made of.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the terminating NUL of its set, so a NUL byte has to be rejected
        // explicitly.
        if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
    }
    return true;
}

std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only quote and backslash get a backslash, so a"b becomes "a\"b"; control bytes are left
        // for Line to reject.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// RFC 8187 ext-value: the charset, an empty language, then every byte outside
// attr-char percent-encoded.
std::string ExtendedValue(std::string_view utf8) { return "UTF-8''" + PercentEncoded(utf8, IsAttrChar); }

}  // namespace

bool IsSafeFieldValue(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // The unsigned comparison keeps bytes from 0x80 up, as in Shift-JIS or UTF-8 names, from
        // reading as negative and failing.
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return true;
}

bool HeaderBlock::Line(std::string_view name, std::string_view value) {
    if (failed_ || !IsToken(name) || !IsSafeFieldValue(value)) {
        failed_ = true;
        return false;
    }
    text_.append(name).append(": ").append(value).append("\r\n");
    return true;
}

bool HeaderBlock::ContentType(std::string_view type) { return Line("Content-Type", type); }

bool HeaderBlock::ContentDisposition(std::string_view disposition, const DownloadName& name) {
    if (!IsToken(disposition)) {
        failed_ = true;
        return false;
    }
    std::string value(disposition);
    value += "; filename=" + QuotedString(name.shiftJis);
    if (!name.utf8.empty()) value += "; filename*=" + ExtendedValue(name.utf8);
    return Line("Content-Disposition", value);
}

bool HeaderBlock::Add(std::string_view name, std::string_view value) { return Line(name, value); }

bool HeaderBlock::Finish(HandlerContext& context, int32_t& headerLength) {
    const std::string block = Text();
    // WriteText drops text with no NUL in its first kMaxWriteText bytes: a 63999-byte block goes
    // out, a 64000-byte one would vanish, so it is refused.
    if (failed_ || block.size() >= kMaxWriteText) return false;
    context.WriteText(block.c_str());
    headerLength = static_cast<int32_t>(block.size());
    return true;
}

}  // namespace kovax::bridge
