#pragma once
// The header block a handler puts before its page: built from parts, each value
// checked, so no text from a request or from mail can add a header line of its
// own or end the block early.
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/handler.h"

namespace kovax::bridge {

// The name a download is offered under. `shiftJis` is the name as the pages
// show it (filename="..."); `utf8`, when given, is sent as well in the
// RFC 6266 form filename*=UTF-8''..., which browsers prefer when they have both.
struct DownloadName {
    std::string_view shiftJis;
    std::string_view utf8;
};

class HeaderBlock {
public:
    // Each call adds one line and returns false, adding nothing, when a value
    // holds a control character other than a tab (CR, LF and NUL above all), or
    // a name is not a header name. Once a call has failed, every later call and
    // Finish fail too: a handler checks Finish alone.

    // "Content-Type: <type>".
    bool ContentType(std::string_view type);
    // "Content-Disposition: <disposition>; filename=..." ("attachment" or
    // "inline"). In the quoted name '"' and backslash are escaped (RFC 9110
    // quoted-pair), so the 0x5C second byte of a kanji cannot end the quote.
    bool ContentDisposition(std::string_view disposition, const DownloadName& name);
    // "<name>: <value>".
    bool Add(std::string_view name, std::string_view value);

    // The block: every line, then the empty line. Its length is the header
    // length the bridge needs.
    std::string Text() const { return text_ + "\r\n"; }
    bool Failed() const { return failed_; }

    // Writes the block as the start of the handler's output and stores its
    // length in `headerLength`. False, writing nothing, when an earlier call
    // failed or the block is too long to write in one piece.
    bool Finish(HandlerContext& context, int32_t& headerLength);

private:
    bool Line(std::string_view name, std::string_view value);

    std::string text_;
    bool failed_ = false;
};

// A header value that can be sent as it is: no control character but tab.
bool IsSafeFieldValue(std::string_view value);

}  // namespace kovax::bridge
