#pragma once
// Network waits are settings: a program reads its wait from an environment
// variable that holds whole seconds.
#include <chrono>

namespace kovax {

// The value of `variable` (whole seconds, 1 to 3600), or `fallback` when it is
// unset or holds anything else.
std::chrono::milliseconds WaitSetting(const char* variable, std::chrono::seconds fallback);

}  // namespace kovax
