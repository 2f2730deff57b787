#pragma once
// The over-quota page: the installation's template with the user's total and the
// limit put in place of its two markers.
#include <cstdint>
#include <string>
#include <string_view>

namespace kovax::receive {

// Written when the installation has no over-quota template.
inline constexpr std::string_view kDefaultOverQuotaPage =
    "<HTML><BODY bgcolor=\"#ffffff\"><H1>Box Size Over</H1></BODY></HTML>";

// A byte count in groups of three digits: 999, 1,234, 12,345,678. Groups stop at
// the millions, so 4294967295 is "4294,967,295".
std::string FormatByteCount(uint32_t count);

// `page` with each "@ZZZZ" replaced by the total and each "@RRRR" by the limit,
// formatted and right-aligned in 11 characters. A marker swallows the one
// character after it, and one at the very end (nothing after it) stays as it is.
std::string FillOverQuotaPage(std::string_view page, uint32_t total, uint32_t limit);

}  // namespace kovax::receive
