#include "mailmanager/mailbox/sjis_text.h"

#include "platform/shift_jis.h"

namespace kovax::mailbox {

namespace {

// The character value at `i`, and `i` moved past it. A lead byte with nothing
// after it stands alone.
unsigned NextCharacter(std::string_view text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (IsShiftJisLeadByte(lead) && i < text.size()) return lead * 256u + static_cast<unsigned char>(text[i++]);
    return lead;
}

}  // namespace

std::string SjisLower(std::string_view text) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (IsShiftJisLeadByte(c)) {
            ++i;  // the trail byte may look like an ASCII letter
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int CompareSjis(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned x = NextCharacter(a, i);
        const unsigned y = NextCharacter(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace kovax::mailbox
