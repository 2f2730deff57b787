#include "companions/sjis/sjis_to_utf8.h"

#include <cerrno>
#include <iconv.h>

#include "platform/shift_jis.h"

namespace kovax::sjis {

std::string ShiftJisToUtf8(std::string_view in) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without the table only ASCII can be given faithfully.
        for (const char c : in) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
        return out;
    }
    char buffer[256];
    char* src = const_cast<char*>(in.data());  // iconv's signature; it does not write
    size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, size_t(dst - buffer));
        if (r != size_t(-1) || errno == E2BIG) continue;
        // An undefined or cut-off character: one "?" for the whole of it.
        const size_t width = IsShiftJisLeadByte(static_cast<unsigned char>(*src)) && left >= 2 ? 2 : 1;
        out += '?';
        src += width;
        left -= width;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

}  // namespace kovax::sjis
