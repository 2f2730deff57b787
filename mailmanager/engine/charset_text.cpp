/*
 * Converts message text and header values to Shift-JIS. Each input goes one of three ways: plain
 * ASCII is copied, a named charset goes to the sjis converter, and the rest goes to velmasto's
 * byte recognition. Header values then have any encoded words decoded as a last step. The two
 * remaining functions deal with the hexadecimal references written for missing characters, using
 * ReferenceLength as their shared scanner. One turns them into text-file characters; the other
 * keeps them while the text around them is HTML-escaped.
 */
#include "mailmanager/engine/charset_text.h"

#include "companions/hexlorn/encoded_words.h"
#include "companions/velmasto/japanese_encoding.h"
#include "platform/ascii_text.h"
#include "platform/html_text.h"

namespace kovax::engine {

namespace {

bool IsPlainAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80 || c == 0x1B) return false;
    return true;
}

bool IsAsciiName(std::string_view charset) {
    // An empty charset counts as ASCII, so a body with no declared charset takes the same path as
    // one declared us-ascii.
    return charset.empty() || EqualsIgnoreCase(charset, "us-ascii") || EqualsIgnoreCase(charset, "ascii");
}

bool IsIso2022JpName(std::string_view charset) {
    return EqualsIgnoreCase(charset, "iso-2022-jp") || EqualsIgnoreCase(charset, "csiso2022jp");
}

// Velmasto's recognition; text it leaves alone is copied.
void AppendRecognised(std::string_view text, Missing missing, std::string& out) {
    if (!velmasto::AppendRecognised(text, out, missing)) out.append(text);
}

// Length of the reference "&#x" hex+ ";" at `at`, 0 when there is none.
size_t ReferenceLength(std::string_view text, size_t at) {
    if (text.compare(at, 3, "&#x") != 0) return 0;
    size_t end = at + 3;
    while (end < text.size() && end - at < 3 + 8 && HexDigitValue(text[end]) >= 0) ++end;
    // Both at least one digit and the closing ";" are required; "&#x;" and a reference cut off by
    // the end of the text give 0.
    return end > at + 3 && end < text.size() && text[end] == ';' ? end + 1 - at : 0;
}

}  // namespace

std::string TextInShiftJis(std::string_view text, std::string_view charset, Missing missing) {
    std::string out;
    out.reserve(text.size());
    if (IsAsciiName(charset) || IsIso2022JpName(charset)) {
        // Text holding only 7-bit bytes and no escape is copied as it stands, even under an
        // ISO-2022-JP name.
        if (IsPlainAscii(text)) {
            out.append(text);
        } else {
            AppendRecognised(text, missing, out);
        }
    } else if (!sjis::AppendFromCharset(charset, text, out, missing)) {
        AppendRecognised(text, missing, out);
    }
    return out;
}

std::string HeaderTextInShiftJis(std::string_view value, Missing missing) {
    std::string raw;
    if (IsPlainAscii(value)) {
        raw.assign(value);
    } else {
        AppendRecognised(value, missing, raw);
    }
    // Only text with an encoded word can change further.
    if (raw.find("=?") == std::string::npos) return raw;
    return hexlorn::DecodeEncodedWords(raw, {.missing = missing, .noLonger = false});
}

std::string ReferencesAsQuestionMarks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (const size_t length = ReferenceLength(text, i); length > 0) {
            // The two references pages use only so that no browser reads them
            // back as a backslash or tilde; text files get the full-width forms.
            const std::string_view reference = text.substr(i, length);
            out += reference == "&#xA5;" ? "\x81\x8F" : reference == "&#x203E;" ? "\x81\x50" : "?";
            i += length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string HtmlTextKeepingReferences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t length = ReferenceLength(text, i);
        if (length == 0) continue;
        // The run of plain text since the last reference is escaped and the reference is copied
        // raw; "a&#x41;b" gives HtmlText("a") + "&#x41;" + HtmlText("b").
        out += HtmlText(text.substr(copied, i - copied));
        out.append(text.substr(i, length));
        // Together with the loop's ++i, this moves i just past the reference; copied then marks
        // where the next unescaped run begins.
        i += length - 1;
        copied = i + 1;
    }
    // The tail after the last reference, or the whole text when there is none, is escaped here.
    out += HtmlText(text.substr(copied));
    return out;
}

}  // namespace kovax::engine
