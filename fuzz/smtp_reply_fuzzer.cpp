// SMTP replies from an arbitrary server: the reader never reads past its buffer,
// and finds the same replies, with the same lines and the same EHLO
// capabilities read from them, however the bytes are cut into receives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sender/ehlo_capabilities.h"
#include "sender/reply_reader.h"

namespace {

struct Capabilities {
    bool startTls, authPlain, authLogin, size;
    uint64_t sizeLimit;
    bool operator==(const Capabilities&) const = default;
};

struct Outcome {
    std::vector<int> replies;
    std::vector<std::vector<std::string>> lines;
    std::vector<Capabilities> capabilities;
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
        for (int code; (code = reader.TakeReply()) >= 0;) {
            outcome.replies.push_back(code);
            const std::vector<std::string>& lines = reader.Lines();
            if (lines.empty() || lines.size() > kovax::sender::kMaxReplyLines) std::abort();
            for (const std::string& line : lines)
                if (line.size() > kovax::sender::kReplyBufferSize) std::abort();
            outcome.lines.push_back(lines);
            const kovax::sender::EhloCapabilities found = kovax::sender::ParseEhloCapabilities(lines);
            outcome.capabilities.push_back({found.startTls, found.authPlain, found.authLogin, found.size, found.sizeLimit});
        }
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
