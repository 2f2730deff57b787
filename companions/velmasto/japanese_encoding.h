#pragma once
// Recognition of the encoding of a Japanese text from its bytes alone.
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"

namespace kovax::velmasto {

enum class JapaneseEncoding { kAscii, kIso2022Jp, kEucJp, kUtf8, kShiftJis };

// Decides by the bytes: 7-bit text with a JIS designation sequence is ISO-2022-JP,
// other 7-bit text ASCII; text that is valid UTF-8 with multi-byte sequences
// (a sequence cut off at the very end allowed) is UTF-8; otherwise EUC-JP when
// only EUC-JP fits, or when both fit and the EUC-JP reading holds kana; Shift-JIS
// in every other case, including text valid in no encoding.
JapaneseEncoding DetectJapaneseEncoding(std::string_view text);

// Appends the Shift-JIS form of `in` in the encoding DetectJapaneseEncoding
// finds and returns true; returns false and appends nothing for ASCII and
// Shift-JIS, which stay as they are.
bool AppendRecognised(std::string_view in, std::string& out, sjis::Missing missing = sjis::Missing::kQuestionMark);

}  // namespace kovax::velmasto
