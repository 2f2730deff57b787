#pragma once
// A text body collected for one rendering: decoded line by line, then shown
// as HTML (Result) or read as text (Text).
#include <string>
#include <string_view>

#include "mailmanager/engine/mime_part.h"

namespace kovax::engine {

class TextPart : public MimePart {
public:
    // A copy of `part`'s fields; it has no children.
    explicit TextPart(const MimePart& part) : MimePart(part) {}

    // Quoted-printable lines are decoded; any other line is kept as it is (base64
    // included) and ends in "\n".
    void FeedLine(std::string_view line) override;
    // The collected text as HTML: ISO-2022-JP converted to Shift-JIS, enriched
    // text converted, plain text escaped and put in a <pre> block, anything else
    // as collected.
    std::string Result() override;

    // The text as FeedLine left it.
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// True when `typeParameters` declare the charset ISO-2022-JP (any case): only
// such text is converted to Shift-JIS; other charsets are left alone.
bool IsIso2022JpCharset(std::string_view typeParameters);

}  // namespace kovax::engine
