// POP3 replies from an arbitrary server: the readers give the same result
// however the bytes are cut into receives, and the text operations never read
// past their input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pop3/pop3_text.h"
#include "pop3/reply_stream.h"

namespace {

struct Decoded {
    std::string message;
    size_t used = 0;
    kovax::pop3::RetrDecoder::Outcome outcome{};
};

// Feeds `input` in pieces of `step` bytes (0: all at once).
Decoded Decode(std::string_view input, size_t step) {
    kovax::pop3::RetrDecoder decoder;
    Decoded d;
    kovax::StringSink sink(d.message);
    if (step == 0) step = input.size() + 1;
    for (size_t at = 0; at < input.size(); at += step) d.used += decoder.Feed(input.substr(at, step), sink);
    d.outcome = decoder.Result();
    if (decoder.Written() != static_cast<int64_t>(d.message.size())) std::abort();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 16;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Decoded whole = Decode(input, 0);
    const Decoded pieces = Decode(input, step);
    if (whole.message != pieces.message || whole.used != pieces.used || whole.outcome != pieces.outcome)
        std::abort();

    for (const bool multiLine : {false, true}) {
        kovax::pop3::ReplyCollector once(multiLine), split(multiLine);
        const size_t usedOnce = once.Feed(input);
        size_t usedSplit = 0;
        for (size_t at = 0; at < input.size(); at += step) usedSplit += split.Feed(input.substr(at, step));
        if (usedOnce != usedSplit || once.Text() != split.Text() || once.Complete() != split.Complete())
            std::abort();
    }

    kovax::pop3::CPop3Text text{std::string(input)};
    text.HeaderLineValue("Status:");
    text.HeaderLineValue("message-id: ");
    text.Unstuff();
    if (text.Str().size() > input.size()) std::abort();
    text.StripDelimiters('<', '>');
    text.DropThrough("\r\n");
    return 0;
}
