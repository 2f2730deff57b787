// SMTP replies from an arbitrary server: the reader never reads past its buffer,
// and finds the same replies however the bytes are cut into receives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "sender/reply_reader.h"

namespace {

struct Outcome {
    std::vector<int> replies;
    bool overflowed = false;
    bool operator==(const Outcome&) const = default;
};

// Receives `input` in pieces of at most `step` bytes, taking every complete
// reply after each piece, until the input ends or the buffer overflows.
Outcome Read(std::string_view input, size_t step) {
    kovax::sender::ReplyReader reader;
    Outcome outcome;
    size_t at = 0;
    while (at < input.size()) {
        const size_t count = std::min({step, reader.Room(), input.size() - at});
        std::memcpy(reader.Space(), input.data() + at, count);
        reader.Received(count);
        at += count;
        for (int code; (code = reader.TakeReply()) >= 0;) outcome.replies.push_back(code);
        if (reader.Overflowed()) {
            outcome.overflowed = true;
            break;
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!(Read(input, input.size() + 1) == Read(input, step))) std::abort();
    return 0;
}
