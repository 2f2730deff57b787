#pragma once
// Message boxes of programs without a screen: one line "caption: text" on
// standard error.
#include <string_view>

namespace kovax {

void MessageBox(std::string_view caption, std::string_view text);

}  // namespace kovax
