/*
 * Edits the held byte string in place: it removes POP3 dot-stuffing and the terminating line,
 * reads one header line's value, trims a delimiter pair and drops a prefix through a marker.
 */
#include "pop3/pop3_text.h"

#include <cstring>

#include "platform/ascii_text.h"

namespace kovax::pop3 {

void CPop3Text::Unstuff() {
    size_t at = text_.find("\r\n.");
    if (at == std::string::npos) return;
    // One pass, compacting in place: `out` trails `in` by the dots removed so far.
    size_t out = at + 2;
    size_t in = at + 2;
    while (in < text_.size()) {
        // text_[in] is a "." that follows CR LF.
        ++in;
        // A dot followed directly by CR LF is the terminating line. For example,
        // "+OK\r\n..a\r\n.\r\n" becomes "+OK\r\n.a\r\n".
        if (text_.compare(in, 2, "\r\n") == 0) {
            text_.resize(out);  // the terminating line
            return;
        }
        const size_t next = text_.find("\r\n.", in);
        const size_t end = next == std::string::npos ? text_.size() : next + 2;
        std::memmove(text_.data() + out, text_.data() + in, end - in);
        out += end - in;
        in = end;
        if (next == std::string::npos) break;
    }
    text_.resize(out);
}

CPop3Text CPop3Text::HeaderLineValue(std::string_view name) const {
    return CPop3Text(std::string(LineValueAfter(text_, name)));
}

void CPop3Text::StripDelimiters(char open, char close) {
    if (text_.empty() || text_.front() != open || text_.back() != close) return;
    // A single character that equals both `open` and `close` leaves the text empty.
    if (text_.size() == 1) {
        text_.clear();
        return;
    }
    text_ = text_.substr(1, text_.size() - 2);
}

void CPop3Text::DropThrough(std::string_view text) {
    const size_t at = text_.find(text);
    if (at != std::string::npos) text_.erase(0, at + text.size());
}

}  // namespace kovax::pop3
