#pragma once
// The HTML document as the sanitizer's parser is given it. The parser spends its
// time on text, character by character, and takes time growing with the square
// of the nesting depth and, in a tag, with the square of its attributes; so long
// runs of plain text are stood in for by one character each, start tags nested
// too deep are left out (their text stays), and tags lose the attributes past a
// limit.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovax::engine {

// Open elements (as a tokenizer counts them) beyond which start tags are left
// out; no mail nests this deep.
inline constexpr size_t kMaxParseNesting = 100;

// Attributes a start tag keeps; later ones are left out. End tags keep none
// (they mean nothing), nor do html and body tags, whose attributes the parser
// gathers onto one element and the sanitizer never writes.
inline constexpr size_t kMaxParseAttributes = 64;

struct ParseInput {
    std::string html;                    // what the parser reads
    std::vector<std::string_view> runs;  // the text each stand-in replaced, into the original
    size_t leftOut = 0;                  // start tags left out for their depth
    size_t attributesLeftOut = 0;        // attributes left out past the limit
};

// `html` (UTF-8) with runs of text in element content replaced by stand-ins: a
// run holds only characters the parser takes as they are (no markup, character
// reference, line end or character it would replace) and starts with one that
// is not white space, so the stand-in is parsed into the same place. A document
// that holds a stand-in's code point already, or a reference to one, keeps its
// text.
ParseInput PrepareParseInput(std::string_view html);

// Appends `text` of a parsed text node to `out` through `append`, each stand-in
// as the run it replaced.
template <typename Append>
void AppendWithRuns(std::string_view text, const std::vector<std::string_view>& runs, Append append) {
    size_t copied = 0;
    for (size_t i = 0; !runs.empty() && i + 4 <= text.size(); ++i) {
        // A stand-in is U+100000 + index: F4 8x xx xx.
        if (static_cast<unsigned char>(text[i]) != 0xF4 || (static_cast<unsigned char>(text[i + 1]) & 0xF0) != 0x80)
            continue;
        const size_t index = (size_t(static_cast<unsigned char>(text[i + 1]) & 0x0F) << 12) |
                             (size_t(static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) |
                             (size_t(static_cast<unsigned char>(text[i + 3]) & 0x3F));
        if (index >= runs.size()) continue;
        append(text.substr(copied, i - copied));
        append(runs[index]);
        i += 3;
        copied = i + 1;
    }
    append(text.substr(copied));
}

}  // namespace kovax::engine
