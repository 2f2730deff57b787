#include "companions/sjis/sjis_convert.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace kovax::sjis {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kShiftOut = 0x0E;
constexpr char kShiftIn = 0x0F;

inline unsigned char U8(char c) { return static_cast<unsigned char>(c); }

inline bool InRange(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// ---------------------------------------------------------------------------
// JIS X 0208 to Shift-JIS

// Position of a Shift-JIS trail byte among the 188 valid ones (0x40-0x7E, 0x80-0xFC).
inline unsigned TrailIndex(unsigned s2) { return s2 - 0x40 - (s2 >= 0x80 ? 1 : 0); }
inline unsigned TrailByte(unsigned index) { return 0x40 + index + (index >= 0x3F ? 1 : 0); }

// CP932 holds the IBM extensions twice: the NEC-selected copy at 0xED40-0xEEFC
// (JIS rows 89-92) and the IBM copy at 0xFA40-0xFC4B. Conversion from Unicode
// always picks the IBM copy, and so do we. The 360 kanji run in the same order in
// both; only the ten small roman numerals and four symbols at the end differ.
void FoldNecSelected(unsigned& s1, unsigned& s2) {
    const unsigned index = (s1 - 0xED) * 188 + TrailIndex(s2);
    constexpr unsigned kKanji = 360;
    constexpr unsigned kIbmKanjiStart = 0x5C - 0x40;  // 0xFA5C
    unsigned ibm;
    if (index < kKanji) {
        ibm = kIbmKanjiStart + index;
    } else if (index >= 362 && index <= 371) {  // 0xEEEF-0xEEF8 small roman numerals
        ibm = index - 362;                      // 0xFA40-0xFA49
    } else if (index == 372) {                  // 0xEEF9 fullwidth not sign
        s1 = 0x81;
        s2 = 0xCA;
        return;
    } else if (index >= 373) {              // 0xEEFA-0xEEFC broken bar, quote, double quote
        ibm = 0x55 - 0x40 + (index - 373);  // 0xFA55-0xFA57
    } else {
        return;  // 0xEEED, 0xEEEE: unassigned, left where the arithmetic put them
    }
    s1 = 0xFA + ibm / 188;
    s2 = TrailByte(ibm % 188);
}

// Nine math symbols of NEC row 13 repeat ones in row 2; Unicode maps to row 2.
void FoldNecRow13(unsigned& s1, unsigned& s2) {
    struct Fold {
        unsigned char row13, row2;
    };
    static constexpr Fold kFolds[] = {
        {0x90, 0xE0},  // approximately equal to
        {0x91, 0xDF},  // identical to
        {0x92, 0xE7},  // integral
        {0x95, 0xE3},  // square root
        {0x96, 0xDB},  // up tack
        {0x97, 0xDA},  // angle
        {0x9A, 0xE6},  // because
        {0x9B, 0xBF},  // intersection
        {0x9C, 0xBE},  // union
    };
    for (const Fold& f : kFolds) {
        if (f.row13 == s2) {
            s1 = 0x81;
            s2 = f.row2;
            return;
        }
    }
}

// j1, j2 in 0x21-0x7E.
void AppendJis(unsigned j1, unsigned j2, std::string& out) {
    unsigned s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
    unsigned s2 = (j1 & 1) ? j2 + (j2 < 0x60 ? 0x1F : 0x20) : j2 + 0x7E;
    if (s1 == 0xED || s1 == 0xEE) {
        FoldNecSelected(s1, s2);
    } else if (s1 == 0x87) {
        FoldNecRow13(s1, s2);
    }
    out.push_back(static_cast<char>(s1));
    out.push_back(static_cast<char>(s2));
}

inline bool IsGraphic94(unsigned char b) { return InRange(b, 0x21, 0x7E); }
inline bool IsKana7(unsigned char b) { return InRange(b, 0x21, 0x5F); }

// ---------------------------------------------------------------------------
// UTF-8 structure (Unicode table 3-7)

struct Utf8Step {
    std::size_t length;  // bytes taken
    bool valid;          // false: `length` is the maximal invalid part
};

Utf8Step ScanUtf8(const unsigned char* p, std::size_t avail) {
    const unsigned char b = p[0];
    if (b < 0x80) return {1, true};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (InRange(b, 0xC2, 0xDF)) {
        need = 2;
    } else if (b == 0xE0) {
        need = 3, lo = 0xA0;
    } else if (b == 0xED) {
        need = 3, hi = 0x9F;  // no surrogates
    } else if (InRange(b, 0xE1, 0xEF)) {
        need = 3;
    } else if (b == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b == 0xF4) {
        need = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else if (InRange(b, 0xF1, 0xF3)) {
        need = 4;
    } else {
        return {1, false};
    }
    std::size_t got = 1;
    while (got < need && got < avail) {
        const unsigned char c = p[got];
        const bool ok = got == 1 ? InRange(c, lo, hi) : InRange(c, 0x80, 0xBF);
        if (!ok) break;
        ++got;
    }
    return {got, got == need};
}

// ---------------------------------------------------------------------------
// iconv. Everything reaches CP932 by way of wchar_t (UCS-4, the C library's own
// form): conversions to and from it take one step, and a character the target
// lacks costs nothing extra, whereas UTF-8 to CP932 directly takes two steps and
// the library re-converts its whole look-ahead at each such character.

constexpr char kWideName[] = "WCHAR_T";
constexpr char kCp932Name[] = "CP932";

// Descriptors cached per thread: opening one is cheap once the module is loaded,
// but takes a process-wide lock. Sources are kept in a small LRU list; the one
// into CP932 that every conversion uses is kept apart.
class IconvCache {
public:
    IconvCache() = default;
    IconvCache(const IconvCache&) = delete;
    IconvCache& operator=(const IconvCache&) = delete;
    ~IconvCache() {
        for (Entry& e : sources_) iconv_close(e.cd);
        if (to_cp932_ != nullptr) iconv_close(to_cp932_);
    }

    // From charset `name` into wchar_t, in its initial state; nullptr if unknown.
    iconv_t FromCharset(const std::string& name) {
        auto it = std::find_if(sources_.begin(), sources_.end(),
                               [&](const Entry& e) { return e.name == name; });
        if (it != sources_.end()) {
            std::rotate(sources_.begin(), it, it + 1);  // most recently used first
        } else {
            iconv_t cd = Open(kWideName, name.c_str());
            if (cd == nullptr) return nullptr;
            if (sources_.size() == kCapacity) {
                iconv_close(sources_.back().cd);
                sources_.pop_back();
            }
            sources_.insert(sources_.begin(), Entry{name, cd});
        }
        return Reset(sources_.front().cd);
    }

    // From wchar_t into CP932, in its initial state; nullptr if the C library has no
    // CP932 module.
    iconv_t ToCp932() {
        if (to_cp932_ == nullptr) to_cp932_ = Open(kCp932Name, kWideName);
        return to_cp932_ == nullptr ? nullptr : Reset(to_cp932_);
    }

private:
    static iconv_t Open(const char* to, const char* from) {
        iconv_t cd = iconv_open(to, from);
        return cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd;
    }
    static iconv_t Reset(iconv_t cd) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

    static constexpr std::size_t kCapacity = 8;
    struct Entry {
        std::string name;
        iconv_t cd;
    };
    std::vector<Entry> sources_;
    iconv_t to_cp932_ = nullptr;
};

IconvCache& Cache() {
    thread_local IconvCache cache;
    return cache;
}

void AppendMissing(char32_t c, Missing missing, std::string& out) {
    if (missing == Missing::kQuestionMark) {
        out.push_back('?');
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[c & 0xF];
        c >>= 4;
    } while (c != 0 && n < 8);
    out += "&#x";
    while (n > 0) out.push_back(digits[--n]);
    out.push_back(';');
}

// Collects code points and appends them to `out` as CP932, the missing form for
// those CP932 lacks. Call Flush() at the end.
class Cp932Sink {
public:
    Cp932Sink(std::string& out, Missing missing) : out_(out), missing_(missing), cd_(Cache().ToCp932()) {}
    Cp932Sink(const Cp932Sink&) = delete;
    Cp932Sink& operator=(const Cp932Sink&) = delete;

    void Put(char32_t c) {
        if (c == kYenSign || c == kOverline) {
            PutLookalike(c);
            return;
        }
        wide_[count_++] = static_cast<wchar_t>(c);
        if (count_ == kBatch) Flush();
    }

    bool Empty() const { return count_ == 0; }

    void Flush() {
        if (count_ == 0) return;
        if (cd_ == nullptr) {  // no converter: only ASCII survives
            for (std::size_t k = 0; k < count_; ++k) {
                if (wide_[k] < 0x80) {
                    out_.push_back(static_cast<char>(wide_[k]));
                } else {
                    AppendMissing(static_cast<char32_t>(wide_[k]), missing_, out_);
                }
            }
            count_ = 0;
            return;
        }
        char* in = reinterpret_cast<char*>(wide_);
        std::size_t in_left = count_ * sizeof(wchar_t);
        while (in_left > 0) {
            char bytes[2 * kBatch];  // at most two bytes a character
            char* dst = bytes;
            std::size_t dst_left = sizeof bytes;
            const std::size_t r = iconv(cd_, &in, &in_left, &dst, &dst_left);
            const int err = errno;
            out_.append(bytes, static_cast<std::size_t>(dst - bytes));
            if (r != static_cast<std::size_t>(-1)) break;
            if (err == E2BIG && dst != bytes) continue;
            if (in_left >= sizeof(wchar_t)) {  // a character CP932 lacks
                wchar_t lacking;
                std::memcpy(&lacking, in, sizeof lacking);
                AppendMissing(static_cast<char32_t>(lacking), missing_, out_);
            } else {
                out_.push_back('?');
            }
            const std::size_t skip = std::min(in_left, sizeof(wchar_t));
            in += skip;
            in_left -= skip;
        }
        count_ = 0;
    }

private:
    // CP932 maps U+00A5 and U+203E onto 0x5C and 0x7E, which every browser's
    // Shift_JIS decoder (and any other reader) shows as "\\" and "~": "\\1,280"
    // for a price. A page gets a reference; a text the full-width forms.
    static constexpr char32_t kYenSign = 0xA5;
    static constexpr char32_t kOverline = 0x203E;
    void PutLookalike(char32_t c) {
        Flush();
        if (missing_ == Missing::kReference) AppendMissing(c, missing_, out_);
        else out_ += c == kYenSign ? "\x81\x8F" : "\x81\x50";
    }

    static_assert(sizeof(wchar_t) == 4, "wchar_t must hold a code point");
    static constexpr std::size_t kBatch = 1024;
    std::string& out_;
    Missing missing_;
    iconv_t cd_;
    wchar_t wide_[kBatch];
    std::size_t count_ = 0;
};

constexpr std::size_t kDirectAsciiRun = 16;

char32_t DecodeUtf8(const unsigned char* p, std::size_t length) {
    if (length == 1) return p[0];
    char32_t c = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
    return c;
}

// ---------------------------------------------------------------------------
// Charset names

enum class Family { kIso2022Jp, kEucJp, kShiftJis, kUtf8, kAscii, kOther, kInvalid };

constexpr std::size_t kMaxCharsetName = 64;

// Lower-cases a charset name; empty when it holds anything but the characters
// charset names use. Keeps '/' and ',' away from iconv_open, which reads them as
// conversion flags.
std::string NormalizeName(std::string_view name) {
    if (name.empty() || name.size() > kMaxCharsetName) return {};
    std::string lower(name);
    for (char& c : lower) {
        const unsigned char b = U8(c);
        if (InRange(b, 'A', 'Z')) {
            c = static_cast<char>(b - 'A' + 'a');
        } else if (!(InRange(b, 'a', 'z') || InRange(b, '0', '9') || b == '-' || b == '_' ||
                     b == '.' || b == ':' || b == '+')) {
            return {};
        }
    }
    return lower;
}

Family Classify(const std::string& name) {
    struct Alias {
        std::string_view name;
        Family family;
    };
    static constexpr Alias kAliases[] = {
        {"iso-2022-jp", Family::kIso2022Jp},
        {"csiso2022jp", Family::kIso2022Jp},
        {"iso2022jp", Family::kIso2022Jp},
        {"cp50220", Family::kIso2022Jp},
        {"cp50221", Family::kIso2022Jp},
        {"cp50222", Family::kIso2022Jp},
        {"euc-jp", Family::kEucJp},
        {"x-euc-jp", Family::kEucJp},
        {"eucjp", Family::kEucJp},
        {"cseucpkdfmtjapanese", Family::kEucJp},
        {"cp51932", Family::kEucJp},
        {"shift_jis", Family::kShiftJis},
        {"shift-jis", Family::kShiftJis},
        {"sjis", Family::kShiftJis},
        {"x-sjis", Family::kShiftJis},
        {"cp932", Family::kShiftJis},
        {"windows-31j", Family::kShiftJis},
        {"ms_kanji", Family::kShiftJis},
        {"csshiftjis", Family::kShiftJis},
        {"cswindows31j", Family::kShiftJis},
        {"ms932", Family::kShiftJis},
        {"x-ms-cp932", Family::kShiftJis},
        {"utf-8", Family::kUtf8},
        {"utf8", Family::kUtf8},
        {"us-ascii", Family::kAscii},
        {"ascii", Family::kAscii},
        {"us", Family::kAscii},
        {"csascii", Family::kAscii},
        {"iso646-us", Family::kAscii},
        {"ansi_x3.4-1968", Family::kAscii},
        {"iso-ir-6", Family::kAscii},
    };
    if (name.empty()) return Family::kInvalid;
    for (const Alias& a : kAliases) {
        if (a.name == name) return a.family;
    }
    return Family::kOther;
}

// The C library lacks ISO-2022-JP-1; ISO-2022-JP-2 is its superset.
std::string IconvName(const std::string& name) {
    return name == "iso-2022-jp-1" ? std::string("iso-2022-jp-2") : name;
}

// Any other charset: into wchar_t by the C library, then into CP932. An input
// byte the source charset rejects becomes "?".
bool AppendFromOther(const std::string& name, std::string_view in, std::string& out, Missing missing) {
    iconv_t cd = Cache().FromCharset(IconvName(name));
    if (cd == nullptr) return false;
    Cp932Sink sink(out, missing);
    char* p = const_cast<char*>(in.data());  // iconv's signature; it does not write
    std::size_t left = in.size();
    while (left > 0) {
        wchar_t wide[1024];
        char* dst = reinterpret_cast<char*>(wide);
        std::size_t dst_left = sizeof wide;
        const std::size_t r = iconv(cd, &p, &left, &dst, &dst_left);
        const int err = errno;
        const std::size_t got =
            static_cast<std::size_t>(dst - reinterpret_cast<char*>(wide)) / sizeof(wchar_t);
        for (std::size_t k = 0; k < got; ++k) sink.Put(static_cast<char32_t>(wide[k]));
        if (r != static_cast<std::size_t>(-1)) break;
        if (err == E2BIG && got > 0) continue;
        sink.Put(U'?');
        if (err == EINVAL) break;  // cut off at the end
        ++p;
        --left;
    }
    sink.Flush();
    return true;
}

}  // namespace

void AppendFromIso2022Jp(std::string_view in, std::string& out) {
    enum class Set { kAscii, kJisX0208, kKana, kOtherSingle, kOtherDouble };
    Set g0 = Set::kAscii;
    bool shifted_out = false;  // SO: half-width katakana until SI
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = U8(in[i]);
        if (b == U8(kEsc)) {
            // ESC, intermediates 0x20-0x2F, final 0x30-0x7E (ISO 2022).
            std::size_t j = i + 1;
            while (j < n && InRange(U8(in[j]), 0x20, 0x2F)) ++j;
            if (j == n || !InRange(U8(in[j]), 0x30, 0x7E)) {
                out.push_back('?');  // broken escape; the byte that broke it is read anew
                i = j;
                continue;
            }
            const std::string_view seq = in.substr(i + 1, j - i);
            i = j + 1;
            if (seq == "(B" || seq == "(J") {
                g0 = Set::kAscii;
            } else if (seq == "(I") {
                g0 = Set::kKana;
            } else if (seq == "$B" || seq == "$@" || seq == "$(B" || seq == "$(@") {
                g0 = Set::kJisX0208;
            } else if (seq == "&@" || seq == ")I") {
                // JIS X 0208-1990 announcer; katakana designated for SO. Nothing to do.
            } else if (seq.size() >= 2 && seq[0] == '$' && seq[1] != ')' && seq[1] != '*' &&
                       seq[1] != '+') {
                g0 = Set::kOtherDouble;  // JIS X 0212, GB 2312, KS C 5601, JIS X 0213...
            } else if (seq.size() == 2 && seq[0] == '(') {
                g0 = Set::kOtherSingle;
            } else {
                out.push_back('?');
            }
            continue;
        }
        ++i;
        if (b == U8(kShiftOut) || b == U8(kShiftIn)) {
            shifted_out = b == U8(kShiftOut);
            continue;
        }
        if (b >= 0x80) {
            out.push_back('?');
            continue;
        }
        if (!IsGraphic94(b)) {  // controls, space and DEL mean the same in every set
            out.push_back(static_cast<char>(b));
            continue;
        }
        const Set set = shifted_out ? Set::kKana : g0;
        switch (set) {
            case Set::kAscii:
                out.push_back(static_cast<char>(b));
                break;
            case Set::kKana:
                out.push_back(IsKana7(b) ? static_cast<char>(b + 0x80) : '?');
                break;
            case Set::kOtherSingle:
                out.push_back('?');
                break;
            case Set::kJisX0208:
            case Set::kOtherDouble:
                if (i < n && IsGraphic94(U8(in[i]))) {
                    if (set == Set::kJisX0208) {
                        AppendJis(b, U8(in[i]), out);
                    } else {
                        out.push_back('?');
                    }
                    ++i;
                } else {
                    out.push_back('?');  // half a character
                }
                break;
        }
    }
}

void AppendFromEucJp(std::string_view in, std::string& out) {
    const std::size_t n = in.size();
    auto is_high = [&](std::size_t k) { return k < n && InRange(U8(in[k]), 0xA1, 0xFE); };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = U8(in[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (b == 0x8E) {  // SS2: half-width katakana
            if (is_high(i + 1)) {
                const unsigned char k = U8(in[i + 1]);
                out.push_back(k <= 0xDF ? static_cast<char>(k) : '?');
                i += 2;
            } else {
                out.push_back('?');
                ++i;
            }
        } else if (b == 0x8F) {  // SS3: JIS X 0212, which CP932 lacks
            out.push_back('?');
            ++i;
            if (is_high(i)) ++i;
            if (is_high(i)) ++i;
        } else if (InRange(b, 0xA1, 0xFE) && is_high(i + 1)) {
            AppendJis(b - 0x80, U8(in[i + 1]) - 0x80, out);
            i += 2;
        } else {
            out.push_back('?');
            ++i;
        }
    }
}

void AppendFromUtf8(std::string_view in, std::string& out, Missing missing) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    Cp932Sink sink(out, missing);
    for (std::size_t i = 0; i < in.size();) {
        // ASCII is itself in CP932: runs of it (markup, most mail) skip the
        // converter, short ones between other characters go with them.
        if (bytes[i] < 0x80) {
            std::size_t end = i + 1;
            while (end < in.size() && bytes[end] < 0x80) ++end;
            if (sink.Empty() || end - i >= kDirectAsciiRun) {
                sink.Flush();
                out.append(in.substr(i, end - i));
                i = end;
                continue;
            }
        }
        const Utf8Step step = ScanUtf8(bytes + i, in.size() - i);
        sink.Put(step.valid ? DecodeUtf8(bytes + i, step.length) : U'?');
        i += step.length;
    }
    sink.Flush();
}

bool AppendFromCharset(std::string_view charset, std::string_view in, std::string& out, Missing missing) {
    const std::string name = NormalizeName(charset);
    switch (Classify(name)) {
        case Family::kIso2022Jp:
            AppendFromIso2022Jp(in, out);
            return true;
        case Family::kEucJp:
            AppendFromEucJp(in, out);
            return true;
        case Family::kShiftJis:
            out.append(in);
            return true;
        case Family::kUtf8:
            AppendFromUtf8(in, out, missing);
            return true;
        case Family::kAscii:
            for (char c : in) out.push_back(U8(c) < 0x80 ? c : '?');
            return true;
        case Family::kOther:
            return AppendFromOther(name, in, out, missing);
        case Family::kInvalid:
            break;
    }
    return false;
}

void AppendFromUtf8(std::string_view in, std::string& out) { AppendFromUtf8(in, out, Missing::kQuestionMark); }

bool AppendFromCharset(std::string_view charset, std::string_view in, std::string& out) {
    return AppendFromCharset(charset, in, out, Missing::kQuestionMark);
}

bool IsSupportedCharset(std::string_view charset) {
    const std::string name = NormalizeName(charset);
    switch (Classify(name)) {
        case Family::kInvalid:
            return false;
        case Family::kOther:
            return Cache().FromCharset(IconvName(name)) != nullptr;
        default:
            return true;
    }
}

}  // namespace kovax::sjis
