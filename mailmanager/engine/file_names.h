#pragma once
// Names of the files the engine writes next to each other in one directory.
#include <string>
#include <string_view>

namespace kovax::engine {

// The last component of a Shift-JIS file name (LastNameComponent) with its
// control characters removed. Empty when nothing usable is left ("", "." or "..").
std::string SafeFileName(std::string_view name);

// `fileName` with what follows its last dot replaced by `ext`, or with "." and
// `ext` appended when it has no dot: the result never equals the name given.
std::string WithExtension(std::string_view fileName, std::string_view ext);

// `fileName` with "_" and `number` put before its last dot ("a.txt", 2 gives
// "a_2.txt"), or appended when it has none.
std::string NumberedName(std::string_view fileName, int number);

}  // namespace kovax::engine
