#pragma once
// Names of the files the engine writes next to each other in one directory.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/replacing_file.h"

namespace kovax::engine {

// Longest name a part file is given before it is made unreserved (+4 bytes,
// ".txt") and numbered (+11 at most, "_" and a number): its temporary name
// then still fits a file name (kMaxReplacedName).
inline constexpr size_t kMaxPartFileName = kMaxReplacedName - 4 - 11;

// The last component of a Shift-JIS file name (LastNameComponent) with its
// control characters and its trailing dots and spaces (which Windows drops from
// names) removed, shortened to kMaxPartFileName (FitFileName). Empty when
// nothing usable is left ("", "." or "..").
std::string SafeFileName(std::string_view name);

// `fileName` with what follows its last dot replaced by `ext`, or with "." and
// `ext` appended when it has no dot: the result never equals the name given.
std::string WithExtension(std::string_view fileName, std::string_view ext);

// `fileName` with "_" and `number` put before its last dot ("a.txt", 2 gives
// "a_2.txt"), or appended when it has none.
std::string NumberedName(std::string_view fileName, int number);

// Tells the names a part file may not take (see EngineSettings::isReservedName).
using ReservedName = std::function<bool(std::string_view name)>;

// The name a part file takes for `name` so that neither it nor, with
// `withListFiles` (a message part), the header and list files named after it
// ("hdr", "lst") is reserved: `name` itself; else `name` + ".txt", so it also
// stops being a page or a message; else that with every "_" and a leading dot
// made "-", which no stored name, page or dot file looks like. Empty when even
// that is reserved. Without `isReserved`, `name`.
std::string UnreservedName(const std::string& name, const ReservedName& isReserved, bool withListFiles);

// Free numbered names ("name_2.ext", ...) within one call that keeps existing
// files: the numbering of a name starts past the numbers found in the
// directory or taken in this call, so a thousand parts of one name cost a try
// each, not a thousand. Used by one call at a time.
class NumberedNames {
public:
    // Notes a name present in the directory: a numbered one ("a_7.png") moves
    // its name's ("a.png") numbering past it, a plain one past 1.
    void Seed(std::string_view existing);
    // The number to try first for `name` (1 stands for the name itself).
    int First(const std::string& name) const;
    // Notes that `number` was taken for `name`.
    void Taken(const std::string& name, int number);

private:
    void MovePast(std::string name, int number);
    std::unordered_map<std::string, int> next_;
};

}  // namespace kovax::engine
