#pragma once
// Filing a delivered mail in the user's out box and rebuilding the box's pages.
#include <chrono>
#include <string>
#include <string_view>

namespace kovax::sender {

inline constexpr std::string_view kBoxPlaceholder = "TTTTT";
inline constexpr std::string_view kOutBoxWord = "OUT";

// The template `name` of `userDir`, up to its first NUL; false when it cannot be opened.
bool ReadTemplate(const std::string& userDir, std::string_view name, std::string& text);

// Replaces the first `pattern` in `text`; false when there is none.
bool ReplaceFirst(std::string& text, std::string_view pattern, std::string_view replacement);

// Rebuilds the pages, summary and counter of `userDir`'s box `box` with the
// user's three templates, their placeholder set to `word`. False, with
// nothing built, when a template is missing. Call it holding the user's lock.
bool RebuildBoxPages(const std::string& userDir, std::string_view box, std::string_view word);

struct FilingResult {
    bool kept = false;           // the copy waits in the user's pending copies (common/pending_sent.h)
    bool stored = false;         // the copy is in the out box
    bool pagesRebuilt = false;   // all three templates were there and the box was rebuilt
    std::string error;           // why something was left undone
};

// Files a delivered mail's copy: first kept durably among the user's pending
// copies (no lock needed), then, when the user's lock comes within `lockWait`,
// every pending copy is moved into the out box under its stored name and the
// out box pages and the user's total are rebuilt. When the lock does not come,
// the copy stays pending for the next holder of the lock (`stored` false).
FilingResult FileSentCopy(const std::string& userDir, const std::string& messagePath,
                          std::chrono::milliseconds lockWait);

// Under the user's lock, taken within `lockWait`: files the pending copies of
// `userDir` and, when any was filed, rebuilds the out box pages and the total.
// `stored` tells whether nothing is left waiting.
FilingResult FilePendingCopies(const std::string& userDir, std::chrono::milliseconds lockWait);

}  // namespace kovax::sender
