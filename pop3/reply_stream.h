#pragma once
// Incremental readers of POP3 replies. They take the received bytes in whatever
// pieces the network delivers them and give the same result for every split, so
// the dialogue code only moves bytes between the socket and these readers.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_sink.h"
#include "pop3/pop3_limits.h"

namespace kovax::pop3 {

// Whether a status line is positive: its first three characters, upper-cased,
// are "+OK". A reply that is shorter or empty is negative.
bool IsPositiveStatus(std::string_view reply);

// Collects one reply: a single line (up to CR LF) or a multi-line reply (up to
// the line holding a single "."). A negative status line ends a multi-line reply
// at once, since the server sends nothing after it (RFC 1939 section 3).
// Memory stays bounded whatever the server sends: a multi-line reply keeps at
// most `limit` bytes after its status line (the rest is read and dropped, so the
// dialogue stays in step), and a status line longer than kMaxStatusLine makes
// the reply Overlong().
class ReplyCollector {
public:
    explicit ReplyCollector(bool multiLine, size_t limit = kMaxMultiLineReply)
        : multiLine_(multiLine), limit_(limit) {}

    // Appends bytes up to the end of the reply and returns how many it took;
    // bytes after the end belong to whatever the server sends next.
    size_t Feed(std::string_view bytes);
    bool Complete() const { return complete_; }
    // True when the status line exceeded kMaxStatusLine; nothing more is taken.
    bool Overlong() const { return overlong_; }
    // True when lines beyond the limit were dropped.
    bool Truncated() const { return truncated_; }
    // The reply as received (not unstuffed), terminator included once complete.
    std::string& Text() { return text_; }

private:
    size_t FeedDropping(std::string_view bytes);
    // Ends the reply with the body up to `bodyEnd` (after the CR LF before the
    // final "."), cut to the limit.
    void Finish(size_t bodyEnd);

    bool multiLine_;
    size_t limit_;
    bool complete_ = false;
    bool overlong_ = false;
    bool truncated_ = false;
    size_t statusEnd_ = 0;  // length of the status line with its CR LF, once known
    std::string text_;
    std::string tail_;  // last bytes seen once dropping, to find the terminator
};

// Turns a RETR reply into the message: the status line is judged and dropped,
// a "." at the start of a line is removed, and the line holding only "." ends
// the message (the CR LF before it belongs to the message).
class RetrDecoder {
public:
    enum class Outcome { kPending, kComplete, kRefused };

    // Consumes bytes up to the end of the reply, passing message bytes to `sink`
    // in as few pieces as the input allows. Returns how many bytes it took.
    size_t Feed(std::string_view bytes, ByteSink& sink);

    Outcome Result() const { return outcome_; }
    // True once a positive status line has been read in full.
    bool Accepted() const { return state_ != State::kStatus && outcome_ != Outcome::kRefused; }
    // Message bytes passed to the sink so far.
    int64_t Written() const { return written_; }

private:
    enum class State { kStatus, kLineStart, kDot, kDotCr, kLine, kDone };

    void Emit(ByteSink& sink, const char* data, size_t size);

    State state_ = State::kStatus;
    Outcome outcome_ = Outcome::kPending;
    bool lastWasCr_ = false;  // the byte before the current position was CR
    std::string status_;      // start of the status line, enough to judge it
    int64_t written_ = 0;
};

}  // namespace kovax::pop3
