#pragma once
// Text as the full-text index stores and splits it.
//
// Stored text is UTF-8 in NFKC (full- and half-width forms made one), without
// control characters, white space run together into single blanks, and line
// breaks inside a run of CJK characters removed (Japanese wrapped mid-word by
// its sender reads on). Case is kept for the snippets; tokens are case-folded.
//
// Tokens: letters, digits and marks form words. Kanji, kana (with the
// prolonged sound mark and the iteration marks) and hangul form runs that
// become overlapping two-character tokens; a run of one character is that
// character. In stored text the last character of a longer run is also a
// token, at the position of the run's last pair: a one-character query, asked
// as a prefix, then finds the character wherever it stands in a run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3;

namespace kovax::mailindex {

// Most bytes of body text one message stores; the rest is not searchable.
inline constexpr size_t kMaxBodyTextBytes = 1 << 20;
// A word longer than this is cut to it (both in stored text and in queries).
inline constexpr size_t kMaxWordBytes = 128;
// The name the tokenizer is registered under on each connection.
inline constexpr const char* kTokenizerName = "kovax";

// `text` (any bytes) made stored text, at most `maxBytes` of it (cut at a
// character boundary). Invalid UTF-8 bytes count as blanks.
std::string PrepareIndexText(std::string_view text, size_t maxBytes = kMaxBodyTextBytes);

// Whether `c` belongs to a run that is split into pairs.
bool IsCjk(char32_t c);

enum class TokenMode { kDocument, kQuery };

struct Token {
    std::string_view text;  // case-folded; valid until the next callback
    size_t start = 0;       // byte range in the input
    size_t end = 0;
    bool colocated = false;  // at the position of the token before it
    bool single = false;     // one character of a CJK run
};

// Splits prepared text into tokens, in order. `emit` returns false to stop.
void Tokenize(std::string_view text, TokenMode mode, const std::function<bool(const Token&)>& emit);

// Registers the tokenizer with FTS5 on `db`. False when FTS5 is missing.
bool RegisterTokenizer(sqlite3* db);

}  // namespace kovax::mailindex
