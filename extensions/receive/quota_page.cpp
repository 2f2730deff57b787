/*
 * Formats byte counts with thousands separators and writes them into the over-quota template.
 * FillOverQuotaPage scans from '@' to '@' and copies the text between. For each marker that has a
 * following character, it writes the padded number from FormatByteCount and skips the marker and
 * that character.
 */
#include "extensions/receive/quota_page.h"

#include <cstdio>

namespace kovax::receive {

namespace {

constexpr std::string_view kTotalMarker = "@ZZZZ";
constexpr std::string_view kLimitMarker = "@RRRR";
constexpr size_t kNumberWidth = 11;

}  // namespace

std::string FormatByteCount(uint32_t count) {
    const unsigned long n = count;
    char text[32];
    if (n < 1000) {
        std::snprintf(text, sizeof text, "%lu", n);
    } else if (n < 1000000) {
        // Inner groups are zero-padded to three digits, so 1005 becomes "1,005".
        std::snprintf(text, sizeof text, "%lu,%03lu", n / 1000, n % 1000);
    } else {
        std::snprintf(text, sizeof text, "%lu,%03lu,%03lu", n / 1000000, n / 1000 % 1000, n % 1000);
    }
    return text;
}

std::string FillOverQuotaPage(std::string_view page, uint32_t total, uint32_t limit) {
    std::string out;
    out.reserve(page.size() + 2 * kNumberWidth);
    size_t pos = 0;
    while (pos < page.size()) {
        const size_t at = page.find('@', pos);
        if (at == std::string_view::npos) break;
        const std::string_view rest = page.substr(at);
        const bool isTotal = rest.starts_with(kTotalMarker);
        // Only where a character follows the marker: that character goes with it.
        if ((!isTotal && !rest.starts_with(kLimitMarker)) || rest.size() <= kTotalMarker.size()) {
            out.append(page.substr(pos, at + 1 - pos));
            pos = at + 1;
            continue;
        }
        out.append(page.substr(pos, at - pos));
        const std::string number = FormatByteCount(isTotal ? total : limit);
        // Padding happens only for shorter numbers. "a@ZZZZ!b" with a total of 1234 gives "a", six
        // spaces, "1,234", then "b".
        if (number.size() < kNumberWidth) out.append(kNumberWidth - number.size(), ' ');
        out.append(number);
        pos = at + kTotalMarker.size() + 1;
    }
    if (pos < page.size()) out.append(page.substr(pos));
    return out;
}

}  // namespace kovax::receive
