/*
 * Turns raw message text into the normalized text the full-text index stores, and splits that text
 * into FTS5 tokens. PrepareIndexText maps bad bytes and controls to blanks, applies NFKC through
 * utf8proc, and collapses blank runs. Tokenize walks prepared text once, emitting case-folded
 * words and overlapping CJK pairs through a callback that can stop it. RunTokenizer adapts
 * Tokenize to FTS5, choosing query or document mode from FTS5's flags. RegisterTokenizer installs
 * it on a connection under kTokenizerName.
 */
#include "mailindex/tokenizer.h"

#include <sqlite3.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace kovax::mailindex {

namespace {

// One code point of `text` at `i`: its value and length; a byte that starts no
// valid character reads as U+FFFD of length 1.
struct Decoded {
    char32_t cp;
    size_t length;
};

Decoded DecodeAt(std::string_view text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes skip utf8proc.
    if (b < 0x80) return {b, 1};
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An invalid sequence reads as one byte, so every walk advances at least one byte per step.
    if (n <= 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

// `text` (valid UTF-8) through utf8proc with `options`; unchanged on failure.
std::string Mapped(std::string_view text, int options) {
    utf8proc_uint8_t* out = nullptr;
    const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                            static_cast<utf8proc_ssize_t>(text.size()), &out,
                                            static_cast<utf8proc_option_t>(options));
    // utf8proc_map allocates its result with malloc. Owning it before the error check frees it on
    // both paths.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
    if (n < 0) return std::string(text);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool IsLineBreak(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool IsBlank(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;  // controls, the marks of snippets among them
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP || c == 0xFFFD;
}

bool IsWordChar(char32_t c) {
    // OR-ing 0x20 folds ASCII upper case onto lower, so one range test covers both cases;
    // underscore and punctuation are not word characters.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    // Beyond ASCII, letters, combining marks and numbers of every kind count as word characters.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Last code point of `text`, or 0.
char32_t LastChar(const std::string& text) {
    size_t i = text.size();
    while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
    if (i == 0) return 0;
    return DecodeAt(text, i - 1).cp;
}

}  // namespace

bool IsCjk(char32_t c) {
    // Every range below starts at or above 0x1100, so smaller code points return early.
    if (c < 0x1100) return false;
    return (c >= 0x3041 && c <= 0x309F) ||                 // hiragana and its marks
           (c >= 0x30A1 && c <= 0x30FF && c != 0x30FB) ||  // katakana, the prolonged sound mark; not the middle dot
           (c >= 0x31F0 && c <= 0x31FF) ||                 // small katakana for Ainu
           (c >= 0x3005 && c <= 0x3007) ||                 // 々 〆 〇
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3FFFF) ||
           // Hangul too: particles stick to the words, so pairs find them.
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3131 && c <= 0x318E);
}

std::string PrepareIndexText(std::string_view text, size_t maxBytes) {
    // Controls and bad bytes become blanks first: NFKC needs valid UTF-8, and
    // line breaks must survive it to be told apart from other blanks.
    std::string clean;
    clean.reserve(std::min(text.size(), maxBytes) + 16);
    // The cap is checked before each character is appended, so clean can pass maxBytes by up to
    // one character. Every kind of line break becomes '\n'.
    for (size_t i = 0; i < text.size() && clean.size() < maxBytes;) {
        const Decoded d = DecodeAt(text, i);
        if (IsLineBreak(d.cp)) {
            clean += '\n';
        } else if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp < 0xA0) || d.cp == 0xFFFD) {
            clean += ' ';
        } else {
            clean.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    // COMPAT with COMPOSE is NFKC, which makes full- and half-width forms one. IGNORE strips
    // default-ignorable code points such as zero-width spaces.
    const std::string normal = Mapped(clean, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_IGNORE);

    std::string out;
    out.reserve(normal.size());
    for (size_t i = 0; i < normal.size();) {
        Decoded d = DecodeAt(normal, i);
        if (!IsBlank(d.cp)) {
            // A character that would pass maxBytes ends the output, so the cut lands on a
            // character boundary.
            if (out.size() + d.length > maxBytes) break;
            out.append(normal, i, d.length);
            i += d.length;
            continue;
        }
        bool lineBreak = false;
        // Consumes the whole blank run, noting whether any part of it broke a line.
        while (i < normal.size() && IsBlank(d.cp = DecodeAt(normal, i).cp)) {
            lineBreak |= IsLineBreak(d.cp);
            i += DecodeAt(normal, i).length;
        }
        // Blanks at the very start or end of the output are dropped rather than turned into a
        // space.
        if (out.empty() || i >= normal.size()) continue;
        // A line break between two CJK characters is the sender's wrapping.
        if (lineBreak && IsCjk(LastChar(out)) && IsCjk(DecodeAt(normal, i).cp)) continue;
        // Any other blank run, however long or mixed, becomes one ASCII space.
        out += ' ';
    }
    return out;
}

void Tokenize(std::string_view text, TokenMode mode, const std::function<bool(const Token&)>& emit) {
    std::string folded;
    Token token;
    // The CJK run being read: its previous character's range and length.
    size_t prevStart = 0, prevEnd = 0, runLength = 0;
    // Closes the current CJK run. A run longer than one character has already emitted its pairs.
    // In document mode it adds its last character, colocated with the last pair; in query mode it
    // adds nothing. A run of one emits its character in both modes, flagged single.
    auto endRun = [&]() -> bool {
        const size_t length = runLength;
        runLength = 0;
        if (length == 0 || (length > 1 && mode == TokenMode::kQuery)) return true;
        token.text = text.substr(prevStart, prevEnd - prevStart);
        token.start = prevStart;
        token.end = prevEnd;
        token.colocated = length > 1;
        token.single = true;
        return emit(token);
    };

    for (size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i);
        if (IsCjk(d.cp)) {
            // Each CJK character after the first emits itself with its predecessor. "東京都" yields
            // "東京" at bytes 0-6 and "京都" at 3-9, then endRun adds "都" at 6-9, colocated.
            if (runLength > 0) {
                token.text = text.substr(prevStart, i + d.length - prevStart);
                token.start = prevStart;
                token.end = i + d.length;
                token.colocated = false;
                token.single = false;
                if (!emit(token)) return;
            }
            prevStart = i;
            prevEnd = i + d.length;
            ++runLength;
            i += d.length;
            continue;
        }
        // A non-CJK character ends any open run before it is read. A false return from emit stops
        // the walk.
        if (!endRun()) return;
        if (!IsWordChar(d.cp)) {
            i += d.length;
            continue;
        }
        const size_t start = i;
        bool ascii = true;
        size_t cut = 0;  // where the word reaches kMaxWordBytes
        while (i < text.size()) {
            const Decoded w = DecodeAt(text, i);
            if (!IsWordChar(w.cp) || IsCjk(w.cp)) break;
            ascii &= w.cp < 0x80;
            // cut keeps the longest prefix that fits kMaxWordBytes and ends on a character
            // boundary. Meanwhile i runs on to the word's true end, so the rest is not read as a
            // new word.
            if (i - start + w.length <= kMaxWordBytes) cut = i - start + w.length;
            i += w.length;
        }
        const std::string_view word = text.substr(start, cut);
        // Pure-ASCII words need only A-Z lowered; other words go through NFKC and case folding.
        if (ascii) {
            folded.assign(word);
            for (char& c : folded)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        } else {
            folded = Mapped(word, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD |
                                      UTF8PROC_IGNORE);
            // Folding can lengthen a word, so it is cut again. The cut backs off continuation
            // bytes to land on a lead byte.
            if (folded.size() > kMaxWordBytes) {
                size_t end = kMaxWordBytes;
                while (end > 0 && (static_cast<unsigned char>(folded[end]) & 0xC0) == 0x80) --end;
                folded.resize(end);
            }
        }
        // Folding with IGNORE can leave nothing; then no token is emitted.
        if (folded.empty()) continue;
        // The view points into folded, which the next word overwrites. That is why a token's text
        // lasts only until the next callback.
        token.text = folded;
        token.start = start;
        // The range covers the whole word in the input, even when its text was cut.
        token.end = i;
        token.colocated = false;
        token.single = false;
        if (!emit(token)) return;
    }
    // Closes a run that reaches the end of the text.
    endRun();
}

// ---- the FTS5 side --------------------------------------------------------

namespace {

int CreateTokenizer(void*, const char**, int, Fts5Tokenizer** out) {
    // Stateless: any non-null pointer will do.
    static char instance;
    *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
    return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer*) {}

int RunTokenizer(Fts5Tokenizer*, void* context, int flags, const char* text, int length,
                 int (*xToken)(void*, int, const char*, int, int, int)) {
    // Null or empty input yields no tokens.
    if (text == nullptr || length <= 0) return SQLITE_OK;
    const TokenMode mode = (flags & FTS5_TOKENIZE_QUERY) ? TokenMode::kQuery : TokenMode::kDocument;
    int rc = SQLITE_OK;
    Tokenize(std::string_view(text, static_cast<size_t>(length)), mode, [&](const Token& t) {
        // Any code other than SQLITE_OK makes the callback return false, which ends Tokenize at
        // once.
        rc = xToken(context, t.colocated ? FTS5_TOKEN_COLOCATED : 0, t.text.data(), static_cast<int>(t.text.size()),
                    static_cast<int>(t.start), static_cast<int>(t.end));
        return rc == SQLITE_OK;
    });
    // What stopped the walk goes back as it came (FTS5 stops it with SQLITE_DONE).
    return rc;
}

fts5_api* Fts5Api(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    // fts5() called with a pointer bound under type "fts5_api_ptr" writes the api into it. Without
    // FTS5 the prepare fails and null comes back. If the step writes nothing, api stays null.
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

}  // namespace

bool RegisterTokenizer(sqlite3* db) {
    fts5_api* api = Fts5Api(db);
    // Needs fts5_api version 2 or later. No context or destroy callback is passed, since
    // CreateTokenizer keeps no state.
    if (api == nullptr || api->iVersion < 2) return false;
    static fts5_tokenizer tokenizer = {CreateTokenizer, DeleteTokenizer, RunTokenizer};
    return api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr) == SQLITE_OK;
}

}  // namespace kovax::mailindex
