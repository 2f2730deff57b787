#pragma once
// Recognition of the encoding of a Japanese text from its bytes alone.
#include <string_view>

namespace kovax::velmasto {

enum class JapaneseEncoding { kAscii, kIso2022Jp, kEucJp, kUtf8, kShiftJis };

// Decides by the bytes: 7-bit text with a JIS designation sequence is ISO-2022-JP,
// other 7-bit text ASCII; text that is valid UTF-8 with multi-byte sequences
// (a sequence cut off at the very end allowed) is UTF-8; otherwise EUC-JP when
// only EUC-JP fits, or when both fit and the EUC-JP reading holds kana; Shift-JIS
// in every other case, including text valid in no encoding.
JapaneseEncoding DetectJapaneseEncoding(std::string_view text);

}  // namespace kovax::velmasto
