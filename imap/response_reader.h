#pragma once
// An incremental reader of IMAP server responses (RFC 3501 section 7): tagged
// and untagged status responses, data responses with quoted strings and
// literals ({n}, and {n+} of RFC 7888), and continuation requests. It takes the
// received bytes in whatever pieces the network delivers and gives the same
// result for every split, so the dialogue code only moves bytes. Message
// literals (the value of BODY[], RFC822 or BINARY[]) are streamed to a sink and
// never held in memory; everything else is bounded by ImapLimits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_limits.h"

namespace kovax::imap {

struct ImapLimits {
    size_t maxText = kMaxResponseText;
    size_t maxLiteral = kMaxInlineLiteral;
    uint64_t maxMessage = kMaxMessageBytes;
};

struct Token {
    enum class Kind { kAtom, kString, kOpen, kClose, kMessage };
    Kind kind = Kind::kAtom;
    std::string text;   // an atom as sent, or a string's (quoted or literal) content
    uint64_t size = 0;  // kMessage: the literal's size
    bool cut = false;   // a string literal over maxLiteral, or a message over maxMessage
};

struct Response {
    enum class Kind { kTagged, kUntagged, kContinuation };
    Kind kind = Kind::kUntagged;
    std::string tag;     // kTagged only
    std::string status;  // OK, NO, BAD, BYE or PREAUTH (upper case); empty for data
    std::string code;    // a status's response code, without its brackets
    std::string text;    // a status's or continuation's human-readable text
    std::vector<Token> tokens;  // a data response after "* ": "12", "FETCH", "(", ...
};

// Takes the message literals of data responses.
class MessageSink {
public:
    // A message literal of `size` bytes begins. False drops its bytes.
    virtual bool Begin(uint64_t size) = 0;
    virtual void Put(std::string_view bytes) = 0;

protected:
    ~MessageSink() = default;
};

class ResponseReader {
public:
    // `sink` (may be null: message bytes are dropped) must outlive the reader.
    explicit ResponseReader(MessageSink* sink = nullptr, ImapLimits limits = {});

    // Takes bytes up to the end of the current response and returns how many;
    // bytes after it belong to the next. Takes nothing once Complete() or Failed().
    size_t Feed(std::string_view bytes);

    bool Complete() const { return state_ == State::kDone; }
    // The server broke the framing or a bound (text too long, a bad literal
    // size); the dialogue cannot stay in step and must end.
    bool Failed() const { return state_ == State::kFailed; }
    const std::string& Failure() const { return failure_; }
    // Whether a message literal was begun and not all its bytes have arrived.
    bool InMessage() const { return state_ == State::kLiteral && literalIsMessage_; }

    // The complete response; valid until Next().
    Response& Current() { return response_; }
    // Forgets the complete response and reads the next one.
    void Next();

private:
    enum class State { kLine, kLiteral, kDone, kFailed };

    size_t FeedLine(std::string_view bytes);
    size_t FeedLiteral(std::string_view bytes);
    // A line of the response ended (its CR LF not in line_).
    void EndLine();
    void Fail(std::string why);
    // Whether the literal announced at the end of line_ holds a message.
    bool MessageFollows(size_t markerStart) const;
    void Parse();
    void ParseData(std::string_view rest);

    MessageSink* sink_;
    ImapLimits limits_;
    State state_ = State::kLine;
    std::string failure_;
    std::string line_;          // the response's text, its lines joined, literals left out
    size_t lineStart_ = 0;      // where the current line began in line_
    bool single_ = false;       // a status or continuation: one line, no literals
    bool firstLineDone_ = false;
    // The literals met so far: where their marker begins in line_, and the
    // token each becomes.
    struct Literal {
        size_t marker;
        Token token;
    };
    std::vector<Literal> literals_;
    uint64_t literalLeft_ = 0;
    bool literalIsMessage_ = false;
    bool literalTaken_ = false;  // the sink accepted the message
    Response response_;
};

// Atom-like texts compared without regard to case.
bool SameWord(std::string_view a, std::string_view b);

}  // namespace kovax::imap
