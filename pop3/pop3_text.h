#pragma once
// The byte string value the POP3 library applies to replies and header blocks.
#include <string>
#include <string_view>

namespace kovax::pop3 {

class CPop3Text {
public:
    CPop3Text() = default;
    CPop3Text(std::string text) : text_(std::move(text)) {}

    const std::string& Str() const { return text_; }
    std::string& Str() { return text_; }
    bool Empty() const { return text_.empty(); }

    // Undoes the byte-stuffing of a multi-line reply (RFC 1939 section 3): a "."
    // that follows CR LF is removed, and a line holding only "." ends the text
    // (it and everything after it are dropped). The first line never changes.
    void Unstuff();

    // The rest of the first line that begins with `name` (any case; a line begins
    // at the start or after LF), up to but not including its LF. Empty when no
    // line begins with `name` or that line has no LF after it.
    CPop3Text HeaderLineValue(std::string_view name) const;

    // Removes the first and last character when they are `open` and `close`.
    void StripDelimiters(char open, char close);

    // Removes everything up to and including the first occurrence of `text`.
    void DropThrough(std::string_view text);

private:
    std::string text_;
};

}  // namespace kovax::pop3
