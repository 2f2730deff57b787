#include "companions/velmasto/velmasto.h"

#include <cstring>
#include <string>
#include <string_view>

#include "companions/sjis/sjis_convert.h"
#include "companions/velmasto/japanese_encoding.h"

namespace {

using kovax::velmasto::JapaneseEncoding;

// Appends the Shift-JIS form of `in`; false when it is to be left as it is.
bool Convert(std::string_view in, std::string& out) {
    switch (kovax::velmasto::DetectJapaneseEncoding(in)) {
        case JapaneseEncoding::kIso2022Jp: kovax::sjis::AppendFromIso2022Jp(in, out); return true;
        case JapaneseEncoding::kEucJp: kovax::sjis::AppendFromEucJp(in, out); return true;
        case JapaneseEncoding::kUtf8: kovax::sjis::AppendFromUtf8(in, out); return true;
        case JapaneseEncoding::kAscii:
        case JapaneseEncoding::kShiftJis: return false;
    }
    return false;
}

}  // namespace

extern "C" int32_t ConvertToSjis3(char* text, int32_t size) {
    if (text == nullptr || size <= 0) return 0;
    const size_t length = ::strnlen(text, static_cast<size_t>(size));
    try {
        std::string out;
        if (Convert(std::string_view(text, length), out) && out.size() <= length) {
            std::memcpy(text, out.data(), out.size());
            text[out.size()] = '\0';
            return static_cast<int32_t>(out.size());
        }
    } catch (...) {
        // Out of memory: the text stays as it was.
    }
    text[length] = '\0';
    return static_cast<int32_t>(length);
}
