/*
 * Turns received bytes into one Response at a time. Feed alternates between FeedLine, which
 * gathers text up to each LF into line_, and FeedLiteral, which sends the announced bytes of a
 * literal to the sink or into a token. After each line, EndLine decides whether the response is
 * over or a literal follows, noting where the literal's marker sits in line_. With those
 * positions, ParseData can later put each literal's token in its place among the atoms, strings
 * and parentheses. Once Complete(), the response is read through Current(), and Next() must be
 * called before the following one is fed.
 */
#include "imap/response_reader.h"

#include <algorithm>

#include "platform/ascii_text.h"

namespace kovax::imap {

namespace {

// Literal sizes have at most this many digits: more is no size we could take.
constexpr size_t kMaxSizeDigits = 19;

bool IsStatusWord(std::string_view word) {
    for (const char* status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (SameWord(word, status)) return true;
    return false;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// The text up to the first blank, or all of it when there is none.
std::string_view FirstWord(std::string_view text) { return text.substr(0, text.find(' ')); }

}  // namespace

bool SameWord(std::string_view a, std::string_view b) { return EqualsIgnoreCase(a, b); }

ResponseReader::ResponseReader(MessageSink* sink, ImapLimits limits) : sink_(sink), limits_(limits) {}

// Clears every piece of per-response state; until this is called after a complete response, Feed
// consumes nothing.
void ResponseReader::Next() {
    state_ = State::kLine;
    failure_.clear();
    line_.clear();
    lineStart_ = 0;
    single_ = firstLineDone_ = false;
    literals_.clear();
    literalLeft_ = 0;
    literalIsMessage_ = literalTaken_ = false;
    response_ = Response();
}

// Stops as soon as the response is complete or has failed, so the count returned tells the caller
// where the next response's bytes begin.
size_t ResponseReader::Feed(std::string_view bytes) {
    size_t used = 0;
    while (used < bytes.size() && (state_ == State::kLine || state_ == State::kLiteral))
        used += state_ == State::kLine ? FeedLine(bytes.substr(used)) : FeedLiteral(bytes.substr(used));
    return used;
}

void ResponseReader::Fail(std::string why) {
    state_ = State::kFailed;
    failure_ = std::move(why);
}

size_t ResponseReader::FeedLine(std::string_view bytes) {
    const size_t lf = bytes.find('\n');
    const size_t piece = lf == std::string_view::npos ? bytes.size() : lf;
    // Only text outside literals counts toward maxText, since line_ never holds literal bytes. For
    // example, with maxText 10, 8 bytes held and a 5-byte piece, room is 2: those 2 bytes are
    // consumed and the reader fails.
    if (line_.size() + piece > limits_.maxText) {
        // Taken up to the bound whatever the split, so the failure comes at the same byte.
        const size_t room = limits_.maxText - line_.size();
        Fail("the server sent a response longer than " + std::to_string(limits_.maxText) + " bytes");
        return room;
    }
    line_.append(bytes.substr(0, piece));
    if (lf == std::string_view::npos) return piece;
    // A CR is stripped only when it lies in the current line; right after a literal that line may
    // be empty, and the last byte of line_ then belongs to an earlier line.
    if (line_.size() > lineStart_ && line_.back() == '\r') line_.pop_back();
    EndLine();
    // The LF is consumed but never stored.
    return piece + 1;
}

size_t ResponseReader::FeedLiteral(std::string_view bytes) {
    // Takes no more than the literal still lacks, leaving the rest of the line's bytes for
    // FeedLine.
    const size_t take = size_t(std::min<uint64_t>(literalLeft_, bytes.size()));
    const std::string_view part = bytes.substr(0, take);
    Token& token = literals_.back().token;
    // Message bytes reach the sink only when its Begin accepted them; with a null sink, a refusal
    // or a cut message they are read and dropped. String literals keep only their first maxLiteral
    // bytes.
    if (literalIsMessage_) {
        if (literalTaken_) sink_->Put(part);
    } else if (token.text.size() < limits_.maxLiteral) {
        token.text.append(part.substr(0, limits_.maxLiteral - token.text.size()));
    }
    literalLeft_ -= take;
    if (literalLeft_ == 0) {
        // The response goes on after the literal, on what is still the same line.
        state_ = State::kLine;
        lineStart_ = line_.size();
        literalIsMessage_ = literalTaken_ = false;
    }
    return take;
}

// Walks back from the marker over blanks to the item name before it, which starts after a blank or
// '('. For "(UID 5 BODY[]<0> {120}" the item is "BODY[]<0>", trimmed to "BODY[]".
bool ResponseReader::MessageFollows(size_t markerStart) const {
    size_t end = markerStart;
    while (end > 0 && line_[end - 1] == ' ') --end;
    size_t start = end;
    while (start > 0 && line_[start - 1] != ' ' && line_[start - 1] != '(') --start;
    std::string_view item = std::string_view(line_).substr(start, end - start);
    // A partial fetch names its origin after the section: BODY[]<0>.
    if (!item.empty() && item.back() == '>') item = item.substr(0, item.rfind('<'));
    return SameWord(item, "BODY[]") || SameWord(item, "RFC822") || SameWord(item, "BINARY[]");
}

void ResponseReader::EndLine() {
    // The first line fixes the kind. A continuation, a tagged line or an untagged status is one
    // line with no literals, so a brace at its end is plain text.
    if (!firstLineDone_) {
        firstLineDone_ = true;
        const std::string_view line = line_;
        if (!line.empty() && line[0] == '+') {
            single_ = true;
        } else {
            const std::string_view tag = FirstWord(line);
            const std::string_view rest = tag.size() < line.size() ? line.substr(tag.size() + 1) : std::string_view();
            // Tagged responses are always status responses (RFC 3501 section 7.1).
            single_ = tag != "*" || IsStatusWord(FirstWord(rest));
        }
    }
    if (!single_) {
        // A line ending in {n}, {n+} (RFC 7888) or ~{n} (RFC 3516) announces a literal.
        const std::string_view line = std::string_view(line_).substr(lineStart_);
        // Three characters at least, the length of the shortest announcement, "{0}".
        if (line.size() >= 3 && line.back() == '}') {
            const size_t open = line.rfind('{');
            std::string_view digits = open == std::string_view::npos ? std::string_view()
                                                                     : line.substr(open + 1, line.size() - open - 2);
            // The '+' of a non-synchronizing literal is dropped before the digits are checked.
            if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
            // Nineteen digits at most, so the size cannot wrap in 64 bits.
            const bool numeric = !digits.empty() && digits.size() <= kMaxSizeDigits &&
                                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            // A line ending in '}' with no '{' is ordinary text and ends the response. A '{'
            // followed by anything but digits breaks the framing.
            if (open != std::string_view::npos && !numeric) {
                Fail("the server announced a literal without a valid size");
                return;
            }
            if (open != std::string_view::npos) {
                uint64_t size = 0;
                for (const char c : digits) size = size * 10 + uint64_t(c - '0');
                size_t marker = lineStart_ + open;
                // For ~{n} the marker starts at the '~', so ParseData's atom scan stops there
                // rather than taking "~" as an atom.
                if (open > 0 && line[open - 1] == '~') --marker;
                Literal literal{marker, Token{}};
                literal.token.size = size;
                literalIsMessage_ = MessageFollows(marker);
                literalTaken_ = false;
                if (literalIsMessage_) {
                    literal.token.kind = Token::Kind::kMessage;
                    // A message over maxMessage is marked cut and never offered to the sink, yet
                    // all its bytes are still consumed to keep the framing.
                    literal.token.cut = size > limits_.maxMessage;
                    literalTaken_ = !literal.token.cut && sink_ != nullptr && sink_->Begin(size);
                } else {
                    literal.token.kind = Token::Kind::kString;
                    literal.token.cut = size > limits_.maxLiteral;
                }
                literals_.push_back(std::move(literal));
                literalLeft_ = size;
                state_ = State::kLiteral;
                // A zero-size literal has no bytes to wait for, so it is closed at once and the
                // reader returns to the line.
                if (size == 0) FeedLiteral({});
                return;
            }
        }
    }
    state_ = State::kDone;
    Parse();
}

void ResponseReader::Parse() {
    std::string_view line = line_;
    Response& r = response_;
    // A continuation keeps its text after "+" and one blank: "+ go" gives "go".
    if (!line.empty() && line[0] == '+') {
        r.kind = Response::Kind::kContinuation;
        line.remove_prefix(1);
        if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
        r.text = std::string(line);
        return;
    }
    const std::string_view tag = FirstWord(line);
    line = tag.size() < line.size() ? line.substr(tag.size() + 1) : std::string_view();
    if (tag == "*") {
        r.kind = Response::Kind::kUntagged;
        if (!IsStatusWord(FirstWord(line))) {
            ParseData(line);
            return;
        }
    } else {
        r.kind = Response::Kind::kTagged;
        r.tag = std::string(tag);
    }
    const std::string_view status = FirstWord(line);
    // Status words are stored in upper case whatever the server sent; tags keep their case.
    r.status = Upper(status);
    line = status.size() < line.size() ? line.substr(status.size() + 1) : std::string_view();
    // A bracketed response code is split off: "* OK [UIDVALIDITY 7] UIDs valid" gives code
    // "UIDVALIDITY 7" and text "UIDs valid". Without a closing bracket the rest becomes the code
    // and the text is empty.
    if (!line.empty() && line[0] == '[') {
        const size_t close = line.find(']');
        r.code = std::string(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        line = close == std::string_view::npos ? std::string_view() : line.substr(close + 1);
        if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
    }
    r.text = std::string(line);
}

void ResponseReader::ParseData(std::string_view rest) {
    // Positions below are within line_, where the literal markers were noted.
    const size_t base = size_t(rest.data() - line_.data());
    const std::string_view line = line_;
    size_t next = 0;  // the next literal
    size_t i = base;
    // Literals are met in the order they were announced, so only the next one needs checking.
    auto atMarker = [&](size_t at) { return next < literals_.size() && literals_[next].marker == at; };
    while (i < line.size()) {
        const char c = line[i];
        if (atMarker(i)) {
            response_.tokens.push_back(std::move(literals_[next].token));
            ++next;
            // The marker ends its line; the response goes on right after it.
            i = line.find('}', i);
            i = i == std::string_view::npos ? line.size() : i + 1;
        } else if (c == ' ') {
            ++i;
        } else if (c == '(' || c == ')') {
            response_.tokens.push_back(Token{c == '(' ? Token::Kind::kOpen : Token::Kind::kClose, {}, 0, false});
            ++i;
        } else if (c == '"') {
            Token token{Token::Kind::kString, {}, 0, false};
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                token.text += line[i];
            }
            if (i < line.size()) ++i;
            response_.tokens.push_back(std::move(token));
        } else {
            // An atom; a section in brackets may hold blanks and parentheses
            // (BODY[HEADER.FIELDS (MESSAGE-ID)]).
            const size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '(' && line[i] != ')' && !atMarker(i)) {
                // A bracketed section is skipped whole, so "BODY[HEADER.FIELDS (MESSAGE-ID)]"
                // stays one atom despite its blank and parentheses.
                if (line[i] == '[') {
                    const size_t close = line.find(']', i);
                    i = close == std::string_view::npos ? line.size() : close + 1;
                } else {
                    ++i;
                }
            }
            response_.tokens.push_back(Token{Token::Kind::kAtom, std::string(line.substr(start, i - start)), 0, false});
        }
    }
}

}  // namespace kovax::imap
