/*
 * Builds text for HTML pages byte by byte, with no decoding. Two escapers replace markup
 * characters with character references, UrlAttributeText percent-encodes through PercentEncoded,
 * and two substitution helpers fill templates.
 */
#include "platform/html_text.h"

#include "platform/ascii_text.h"

namespace kovax {

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string EscapeAngles(std::string_view text) {
    std::string out;
    // The 32 bytes of slack cover a few escapes before the string must grow.
    out.reserve(text.size() + 32);
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string UrlAttributeText(std::string_view name) {
    // The predicate is false for control bytes, space, DEL and the listed punctuation, and true
    // for everything else, including every byte from 0x80 up.
    return PercentEncoded(name, [](unsigned char c) {
        return !(c <= 0x20 || c == 0x7F || c == '"' || c == '#' || c == '%' || c == '&' || c == '\'' || c == '+' ||
                 c == '<' || c == '=' || c == '>' || c == '?');
    });
}

std::string FormatWithValue(std::string_view format, std::string_view value, int maxFills) {
    std::string out;
    out.reserve(format.size() + value.size());
    int fills = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            // Example: format "%s of %s%%", value "x", maxFills 1 gives "x of %s%". The second
            // "%s" falls through and is copied one character at a time.
            if (next == 's' && fills < maxFills) {
                out += value;
                ++fills;
                ++i;
                continue;
            }
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

void ReplaceAll(std::string& text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern would match at every position without from advancing, and the loop would
    // never end.
    if (pattern.empty()) return;
    size_t at = text.find(pattern);
    // With no match, text is left untouched and no copy is built.
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + replacement.size());
    size_t from = 0;
    for (; at != std::string::npos; at = text.find(pattern, from)) {
        out.append(text, from, at - from);
        out.append(replacement);
        // Matching resumes after the whole match, so "aaa" with pattern "aa" and replacement "b"
        // gives "ba".
        from = at + pattern.size();
    }
    out.append(text, from, std::string::npos);
    text.swap(out);
}

}  // namespace kovax
