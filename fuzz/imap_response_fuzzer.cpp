// IMAP responses from an arbitrary server: the reader gives the same responses,
// message bytes and failure however the bytes are cut into receives, and never
// keeps more than its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap/response_reader.h"

namespace {

using kovax::imap::ImapLimits;
using kovax::imap::Response;
using kovax::imap::ResponseReader;
using kovax::imap::Token;

// Each Begin opens a new empty body and Put appends to the latest one; Begin always accepts, so
// every message literal the reader hands over is kept.
class Collect final : public kovax::imap::MessageSink {
public:
    bool Begin(uint64_t) override {
        bodies.emplace_back();
        return true;
    }
    void Put(std::string_view bytes) override { bodies.back().append(bytes); }
    std::vector<std::string> bodies;
};

// What one pass over the input yields; the whole pass and the piecewise pass must match in every
// field.
struct Outcome {
    std::vector<std::string> responses;
    std::vector<std::string> bodies;
    size_t used = 0;
    bool failed = false;
};

// Aborts when tag, code and text together exceed maxText, then joins kind, tag, status, code, text
// and each token's kind, text, size and cut mark with '|' so responses compare as plain strings.
std::string Flatten(const Response& r, const ImapLimits& limits) {
    if (r.tag.size() + r.code.size() + r.text.size() > limits.maxText) std::abort();
    std::string out = std::to_string(int(r.kind)) + "|" + r.tag + "|" + r.status + "|" + r.code + "|" + r.text;
    for (const Token& t : r.tokens)
        out += "|" + std::to_string(int(t.kind)) + ":" + t.text + ":" + std::to_string(t.size) + (t.cut ? "c" : "");
    return out;
}

Outcome Read(std::string_view input, size_t step, const ImapLimits& limits) {
    Collect sink;
    ResponseReader reader(&sink, limits);
    Outcome out;
    // A step of 0 becomes size + 1, so the single substr covers the whole input in one piece.
    if (step == 0) step = input.size() + 1;
    for (size_t at = 0; at < input.size() && !out.failed; at += step) {
        std::string_view piece = input.substr(at, step);
        // A piece is fed until the reader has taken all of it; each complete response is flattened
        // and cleared with Next before more bytes go in.
        while (!piece.empty() && !out.failed) {
            const size_t used = reader.Feed(piece);
            out.used += used;
            piece.remove_prefix(used);
            out.failed = reader.Failed();
            if (reader.Complete()) {
                out.responses.push_back(Flatten(reader.Current(), limits));
                reader.Next();
            } else if (used == 0 && !out.failed) {
                std::abort();  // neither took bytes nor ended
            }
        }
    }
    out.bodies = std::move(sink.bodies);
    // No stored body may exceed maxMessage, however the literal arrived.
    for (const std::string& body : out.bodies)
        if (body.size() > limits.maxMessage) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first two bytes choose the bounds and step, so at least one is needed beyond them to
    // give any input.
    if (size < 2) return 0;
    ImapLimits limits;
    // Small bounds so the fuzzer reaches them.
    limits.maxText = 64 + data[0] % 256;
    limits.maxLiteral = 1 + data[0] % 32;
    limits.maxMessage = 1 + data[1] % 128;
    const size_t step = 1 + data[1] % 17;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Outcome whole = Read(input, 0, limits);
    const Outcome pieces = Read(input, step, limits);
    if (whole.responses != pieces.responses || whole.bodies != pieces.bodies || whole.used != pieces.used ||
        whole.failed != pieces.failed)
        std::abort();
    return 0;
}
