#pragma once
// Reading and writing the setup program's script variables, and the library's
// messages. Every access stays inside the table the block describes: a slot size
// of 0 or less, a count beyond the maximum or a value without a NUL in its slot
// never leads outside it.
#include <optional>
#include <string>
#include <string_view>

#include "installer/gantrel.h"

namespace kovax::gantrel {

// Values read from the table are cut to this many bytes.
inline constexpr std::size_t kMaxValueLength = 255;

// The value of the variable `name` (stored as "%name%", compared exactly, first
// match in table order), or "" when there is none.
std::string GetVar(const GantrelVariables* block, std::string_view name);

// Stores `text` in the variable `name`, adding the variable when there is none
// and the table has room; a text longer than the value slot is cut to fit. False,
// with nothing written, when the table is full, "%name%" does not fit a name slot
// or the name is empty.
bool SetVar(GantrelVariables* block, std::string_view name, std::string_view text);

// The block's result variable name; empty when it names none.
std::string_view ResultName(const GantrelVariables* block);

// The message numbers of the library's message table.
enum Message : int {
    kNoServiceName = 1,
    kSystemError = 3,
    kNoHostName = 4,
    kNoServiceDesc = 5,
    kNoServicePath = 6,
    kResolverError = 8,
    kSocketLibraryMissing = 9,
};

// The text of message `number`, its "%d" filled with `code` when one is given;
// "LoadString error N " for a number the table lacks.
std::string MessageText(int number, std::optional<int> code = std::nullopt);

// Stores MessageText(number, code) in the result variable.
void ReportMessage(GantrelVariables* block, int number, std::optional<int> code = std::nullopt);

}  // namespace kovax::gantrel
