#include "companions/hexlorn/encoded_words.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kovax::hexlorn {

namespace {

struct Word {
    std::size_t begin = 0;     // "=?" in the text
    std::size_t end = 0;       // just past "?="
    std::string_view charset;  // without an RFC 2231 language
    std::string bytes;         // decoded, still in `charset`
};

inline unsigned char U8(char c) { return static_cast<unsigned char>(c); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An RFC 2047 token, leniently: '.' and ':' are admitted because IANA names such
// as ANSI_X3.4-1968 use them.
bool IsCharsetChar(char c) {
    return IsAlnum(c) || (c != '\0' && std::strchr("!#$%&'+-^_`{}~.:", c) != nullptr);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameCharset(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (Lower(a[k]) != Lower(b[k])) return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// RFC 2047 section 4.1 (the RFC 2045 alphabet). Padding may be left off, as some
// mailers do, but where present it must complete the last quantum.
bool DecodeB(std::string_view in, std::string& out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t data = 0;
    for (; data < in.size() && in[data] != '='; ++data) {
        const int v = Base64Value(in[data]);
        if (v < 0) return false;
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    const std::size_t pad = in.size() - data;
    if (in.find_first_not_of('=', data) != std::string_view::npos) return false;
    if (data % 4 == 1) return false;  // six bits make no byte
    if (pad > 0 && (pad > 2 || (data + pad) % 4 != 0)) return false;
    return true;
}

// RFC 2047 section 4.2.
bool DecodeQ(std::string_view in, std::string& out) {
    for (std::size_t k = 0; k < in.size(); ++k) {
        const char c = in[k];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            if (k + 2 >= in.size()) return false;
            const int hi = HexValue(in[k + 1]);
            const int lo = HexValue(in[k + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            k += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// Parses "=?charset[*lang]?E?text?=" at `at`, which holds "=?".
bool ParseWord(std::string_view text, std::size_t at, Word& word) {
    const std::size_t n = text.size();
    std::size_t p = at + 2;
    const std::size_t charset_begin = p;
    while (p < n && IsCharsetChar(text[p])) ++p;
    if (p == charset_begin) return false;
    word.charset = text.substr(charset_begin, p - charset_begin);
    if (p < n && text[p] == '*') {  // RFC 2231 section 5
        ++p;
        while (p < n && (IsAlnum(text[p]) || text[p] == '-')) ++p;
    }
    if (p + 2 >= n || text[p] != '?' || text[p + 2] != '?') return false;
    const char encoding = text[p + 1];
    p += 3;
    // Encoded text: printable ASCII without '?' (RFC 2047 section 5); white space
    // would end the word, so it makes it malformed.
    const std::size_t text_begin = p;
    while (p < n && text[p] != '?') {
        if (U8(text[p]) < 0x21 || U8(text[p]) > 0x7E) return false;
        ++p;
    }
    if (p == text_begin || p + 1 >= n || text[p + 1] != '=') return false;
    const std::string_view encoded = text.substr(text_begin, p - text_begin);
    word.bytes.clear();
    bool decoded;
    switch (encoding) {
        case 'B':
        case 'b':
            decoded = DecodeB(encoded, word.bytes);
            break;
        case 'Q':
        case 'q':
            decoded = DecodeQ(encoded, word.bytes);
            break;
        default:
            return false;
    }
    if (!decoded || !kovax::sjis::IsSupportedCharset(word.charset)) return false;
    word.begin = at;
    word.end = p + 2;
    return true;
}

// Encoded words separated by white space only; the white space goes (RFC 2047
// section 6.2). Words of one charset are joined before conversion, so a character
// split across words comes out whole.
void AppendGroup(std::string_view text, const std::vector<Word>& group, const DecodeOptions& options,
                 std::string& out) {
    const std::size_t begin = group.front().begin;
    const std::size_t span = group.back().end - begin;
    std::string converted;
    bool ok = true;
    for (std::size_t k = 0; k < group.size() && ok;) {
        std::string bytes = group[k].bytes;
        std::size_t m = k + 1;
        for (; m < group.size() && SameCharset(group[m].charset, group[k].charset); ++m) {
            bytes += group[m].bytes;
        }
        ok = kovax::sjis::AppendFromCharset(group[k].charset, bytes, converted, options.missing);
        k = m;
    }
    for (char& c : converted) {
        if (c == '\0') c = '?';  // a NUL would end the string early
    }
    if (ok && (!options.noLonger || converted.size() <= span)) {
        out += converted;
    } else {
        out.append(text.substr(begin, span));
    }
}

bool AllBlank(std::string_view s) {
    for (char c : s) {
        if (!IsBlank(c)) return false;
    }
    return true;
}

}  // namespace

std::string DecodeEncodedWords(std::string_view text, const DecodeOptions& options) {
    std::string out;
    out.reserve(text.size());
    std::vector<Word> group;
    std::size_t copied = 0;  // text before this is in `out` or in `group`
    auto flush = [&] {
        if (group.empty()) return;
        AppendGroup(text, group, options, out);
        copied = group.back().end;
        group.clear();
    };
    Word word;
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        if (text[i] == '=' && text[i + 1] == '?' && ParseWord(text, i, word)) {
            if (group.empty() || !AllBlank(text.substr(group.back().end, i - group.back().end))) {
                flush();
                out.append(text.substr(copied, i - copied));
            }
            i = word.end;
            group.push_back(std::move(word));
            word = Word();
        } else {
            ++i;
        }
    }
    flush();
    out.append(text.substr(copied));
    return out;
}

}  // namespace kovax::hexlorn
