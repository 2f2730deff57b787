#pragma once
// Recognition of the encoding of a Japanese text from its bytes alone.
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"

namespace kovax::velmasto {

enum class JapaneseEncoding { kAscii, kIso2022Jp, kEucJp, kUtf8, kShiftJis };

// Decides by the bytes: 7-bit text with a JIS designation sequence is ISO-2022-JP,
// other 7-bit text ASCII; text that is valid UTF-8 with multi-byte sequences
// (one cut off at the very end allowed after a whole one) is UTF-8; otherwise
// EUC-JP when only EUC-JP fits, or when both fit and the EUC-JP reading of the
// whole text scores higher (kana runs, common kanji rows); Shift-JIS in every
// other case, ties and text valid in no encoding included.
JapaneseEncoding DetectJapaneseEncoding(std::string_view text);

// Appends the Shift-JIS form of `in` in the encoding DetectJapaneseEncoding
// finds and returns true; returns false and appends nothing for ASCII and
// Shift-JIS, which stay as they are.
bool AppendRecognised(std::string_view in, std::string& out, sjis::Missing missing = sjis::Missing::kQuestionMark);

}  // namespace kovax::velmasto
