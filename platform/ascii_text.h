#pragma once
// ASCII-only text helpers for protocol and file texts (headers, MIME, requests,
// INI files). Shift-JIS bytes are never changed: only ASCII letters, digits and
// white space are looked at.
#include <string>
#include <string_view>

namespace kovax {

inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ToLowerAscii(c);
    return out;
}

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    return true;
}

inline bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The value of a hexadecimal digit (either case), or -1 for anything else.
inline int HexDigitValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `bytes` with every byte that `keep` refuses written as "%XX" (upper-case hex).
template <typename Keep>
std::string PercentEncoded(std::string_view bytes, Keep keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// RFC 2231 attr-char: what an extended parameter value ("name*=") carries unencoded.
inline bool IsAttrChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

inline std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return s;
}

inline std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// The rest of the first line of `text` that begins with `name` (any case; a line
// begins at the start or after LF), up to but not including its LF. Empty when
// no line begins with `name` or that line has no LF after it.
inline std::string_view LineValueAfter(std::string_view text, std::string_view name) {
    size_t line = 0;
    while (line < text.size()) {
        const size_t lf = text.find('\n', line);
        if (StartsWithIgnoreCase(text.substr(line), name)) {
            if (lf == std::string_view::npos) return {};
            const size_t from = line + name.size();
            return text.substr(from, lf - from);
        }
        if (lf == std::string_view::npos) break;
        line = lf + 1;
    }
    return {};
}

}  // namespace kovax
