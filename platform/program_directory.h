#pragma once
#include <string>

namespace kovax {

// The directory of the running program's file (programs find their extensions,
// the sending program and installed data beside it).
std::string ProgramDirectory();

}  // namespace kovax
