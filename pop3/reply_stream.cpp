/*
 * Parses POP3 replies that arrive in arbitrarily split chunks. ReplyCollector gathers one reply,
 * either single-line or dot-terminated multi-line, and keeps at most `limit_` body bytes. Each
 * Feed returns how many input bytes belonged to this reply, so the caller can pass the rest on.
 * RetrDecoder streams a RETR reply into a ByteSink: it checks the status, drops stuffing dots and
 * stops at the terminating line, while `state_` and `lastWasCr_` carry its position across chunks.
 */
#include "pop3/reply_stream.h"

#include <algorithm>
#include <cstring>

namespace kovax::pop3 {

namespace {
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kTerminator = "\r\n.\r\n";
constexpr size_t kStatusKept = 3;  // IsPositiveStatus looks at three characters
}  // namespace

bool IsPositiveStatus(std::string_view reply) {
    if (reply.size() < 3) return false;
    // Only letters are upper-cased, so "+ok" and "+Ok" both count as positive.
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; };
    return up(reply[0]) == '+' && up(reply[1]) == 'O' && up(reply[2]) == 'K';
}

size_t ReplyCollector::Feed(std::string_view bytes) {
    // Once the reply is complete or overlong, no further byte belongs to it; returning 0 leaves
    // every byte for whatever reads next.
    if (complete_ || overlong_) return 0;
    if (truncated_) return FeedDropping(bytes);
    const size_t before = text_.size();
    text_.append(bytes);
    // Search only where a terminator could end that was not there before.
    if (statusEnd_ == 0) {
        // Starting one byte back finds a CR LF whose CR ended the previous chunk.
        const size_t from = before > 0 ? before - 1 : 0;
        const size_t crlf = text_.find(kCrLf, from);
        if (crlf == std::string::npos) {
            if (text_.size() > kMaxStatusLine) overlong_ = true;
            return bytes.size();
        }
        if (crlf > kMaxStatusLine) {
            overlong_ = true;
            return bytes.size();
        }
        statusEnd_ = crlf + 2;
        if (!multiLine_ || !IsPositiveStatus(text_)) {
            complete_ = true;
            text_.resize(statusEnd_);
            // Only the bytes through the status line's CR LF count as used, and the rest of the
            // chunk is left for the next reply.
            return statusEnd_ - before;
        }
    }
    // The terminator's CR LF may be the status line's own.
    const size_t floor = statusEnd_ - 2;
    // Up to four bytes of the five-byte terminator may already be held. For "+OK\r\n" followed by
    // ".\r\n", statusEnd_ is 5 and floor is 3. The search from 3 finds the terminator at 3, so 3
    // bytes are used and Finish(5) keeps an empty body.
    const size_t from = before >= floor + 4 ? before - 4 : floor;
    const size_t end = text_.find(kTerminator, from);
    if (end != std::string::npos) {
        const size_t used = end + kTerminator.size() - before;
        Finish(end + 2);
        return used;
    }
    if (text_.size() > statusEnd_ + limit_) {
        // Keep what fits; the terminator is looked for in what follows.
        tail_ = text_.substr(text_.size() - (kTerminator.size() - 1));
        // tail_ was taken from the last four bytes before this cut, so a terminator split across
        // the cut is still found by FeedDropping.
        text_.resize(statusEnd_ + limit_);
        truncated_ = true;
    }
    return bytes.size();
}

size_t ReplyCollector::FeedDropping(std::string_view bytes) {
    const size_t carried = tail_.size();
    // The carried bytes plus at most four new ones cover every terminator that straddles the chunk
    // boundary. A terminator wholly inside `bytes` is found by the second search.
    tail_.append(bytes.substr(0, std::min(bytes.size(), kTerminator.size() - 1)));
    size_t end = tail_.find(kTerminator);
    size_t used;
    if (end != std::string::npos) {
        // Subtracting `carried` counts only bytes of this chunk. With tail_ "\r\n.\r" and bytes
        // "\nXY", the terminator is at 0 and 1 byte is used.
        used = end + kTerminator.size() - carried;
    } else {
        end = bytes.find(kTerminator);
        if (end == std::string_view::npos) {
            const std::string_view last = bytes.size() >= kTerminator.size() - 1
                                              ? bytes.substr(bytes.size() - (kTerminator.size() - 1))
                                              : std::string_view(tail_).substr(tail_.size() - (kTerminator.size() - 1));
            tail_ = std::string(last);
            return bytes.size();
        }
        used = end + kTerminator.size();
    }
    Finish(text_.size());
    return used;
}

void ReplyCollector::Finish(size_t bodyEnd) {
    if (truncated_ || bodyEnd > statusEnd_ + limit_) {
        // Whole lines only, within the limit; the status line's CR LF ends the
        // text when not even one line fits.
        truncated_ = true;
        // Searching back from statusEnd_ + limit_ - 2 finds the last CR LF that still ends within
        // the limit.
        const size_t cut = text_.rfind(kCrLf, statusEnd_ + limit_ - 2);
        bodyEnd = cut != std::string::npos && cut + 2 > statusEnd_ ? cut + 2 : statusEnd_;
    }
    // Ends like a complete reply, so unstuffing it gives the lines kept.
    text_.resize(bodyEnd);
    text_.append(kTerminator.substr(2));
    complete_ = true;
}

void RetrDecoder::Emit(ByteSink& sink, const char* data, size_t size) {
    if (size == 0) return;
    sink.Put(std::string_view(data, size));
    written_ += static_cast<int64_t>(size);
}

size_t RetrDecoder::Feed(std::string_view bytes, ByteSink& sink) {
    const char* const data = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n && state_ != State::kDone) {
        switch (state_) {
        case State::kStatus: {
            const void* lf = std::memchr(data + i, '\n', n - i);
            const size_t end = lf ? static_cast<const char*>(lf) - data : n;
            if (status_.size() < kStatusKept)
                status_.append(data + i, std::min(end - i, kStatusKept - status_.size()));
            if (!lf) {
                lastWasCr_ = data[n - 1] == '\r';
                i = n;
                break;
            }
            // An LF at the chunk's first byte pairs with a CR that ended the previous chunk.
            const bool crlf = end > i ? data[end - 1] == '\r' : lastWasCr_;
            i = end + 1;
            lastWasCr_ = false;
            if (!crlf) break;  // a bare LF does not end the status line
            // A negative status ends decoding with kRefused, and nothing is written to the sink.
            if (!IsPositiveStatus(status_)) {
                outcome_ = Outcome::kRefused;
                state_ = State::kDone;
            } else {
                state_ = State::kLineStart;
            }
            break;
        }
        case State::kLineStart:
            if (data[i] == '.') {
                state_ = State::kDot;
                ++i;
            } else {
                state_ = State::kLine;
                lastWasCr_ = false;
            }
            break;
        case State::kDot:
            // The dot at a line start is never message data: it stuffs the line
            // or begins the terminating line.
            if (data[i] == '\r') {
                state_ = State::kDotCr;
                ++i;
            } else {
                state_ = State::kLine;
                lastWasCr_ = false;
            }
            break;
        case State::kDotCr:
            if (data[i] == '\n') {
                ++i;
                state_ = State::kDone;
                outcome_ = Outcome::kComplete;
            } else {
                // After ".\r", anything but LF makes the dot a stuffing dot. The dot is dropped,
                // the held CR goes out, and lastWasCr_ lets an immediate LF end the line.
                Emit(sink, "\r", 1);
                state_ = State::kLine;
                lastWasCr_ = true;
            }
            break;
        case State::kLine: {
            // Runs of whole lines go out in one piece; the piece is cut only
            // where a line starts with a dot or the input ends.
            const size_t start = i;
            size_t p = i;
            for (;;) {
                const void* lf = std::memchr(data + p, '\n', n - p);
                if (!lf) {
                    Emit(sink, data + start, n - start);
                    lastWasCr_ = data[n - 1] == '\r';
                    i = n;
                    break;
                }
                const size_t at = static_cast<const char*>(lf) - data;
                const bool crlf = at > start ? data[at - 1] == '\r' : lastWasCr_;
                p = at + 1;
                if (!crlf) continue;
                // A line that ends exactly at the chunk's end leaves the next line's first byte
                // unseen, so kLineStart judges it on the next Feed.
                if (p == n) {
                    Emit(sink, data + start, n - start);
                    state_ = State::kLineStart;
                    i = n;
                    break;
                }
                if (data[p] == '.') {
                    Emit(sink, data + start, p - start);
                    state_ = State::kDot;
                    i = p + 1;
                    break;
                }
            }
            break;
        }
        case State::kDone:
            break;
        }
    }
    // Bytes after the terminating line or a refused status line are not consumed, because i stops
    // just past that line's LF.
    return i;
}

}  // namespace kovax::pop3
