#pragma once
// Filing a delivered mail in the user's out box and rebuilding the box's pages.
#include <string>
#include <string_view>

namespace kovax::sender {

inline constexpr std::string_view kBoxPlaceholder = "TTTTT";
inline constexpr std::string_view kOutBoxWord = "OUT";

// The template `name` of `userDir`, up to its first NUL; false when it cannot be opened.
bool ReadTemplate(const std::string& userDir, std::string_view name, std::string& text);

// Replaces the first `pattern` in `text`; false when there is none.
bool ReplaceFirst(std::string& text, std::string_view pattern, std::string_view replacement);

struct FilingResult {
    bool stored = false;         // the copy is in the out box
    bool pagesRebuilt = false;   // all three templates were there and the box was rebuilt
    std::string error;           // why something was left undone
};

// Under the user's lock: stores a copy of `messagePath` in `userDir`/out under
// the name of its Date and Message-ID (common/box_store.h: never over an
// existing file, durably), then,
// when temp1.htm, temp2.htm and temp3.htm are all there, rebuilds the out box
// pages and the user's total.
FilingResult FileSentCopy(const std::string& userDir, const std::string& messagePath);

}  // namespace kovax::sender
