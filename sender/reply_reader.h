#pragma once
// Collects SMTP replies out of the bytes a server sends, in a buffer of fixed
// size: continuation lines ("250-...") are dropped, and the first other line
// is the reply (RFC 5321 4.2.1), of which only the first character counts.
#include <cstddef>
#include <string>
#include <vector>

#include "sender/send_limits.h"

namespace kovax::sender {

class ReplyReader {
public:
    // Where the next receive goes, and how many bytes fit there.
    char* Space() { return data_ + fill_; }
    size_t Room() const { return sizeof data_ - fill_; }
    // Takes note of `count` bytes received into Space().
    void Received(size_t count) { fill_ += count; }

    // The first character of the next complete reply, which is removed with its
    // continuation lines; -1 when no reply is complete yet.
    int TakeReply();
    // True when the buffer is full and holds no line end: a line that long can
    // never be read.
    bool Overflowed() const { return fill_ == sizeof data_; }
    void Clear() {
        fill_ = 0;
        inReply_ = false;
        lines_.clear();
    }
    // Bytes received and not yet taken as part of a reply.
    size_t Buffered() const { return fill_; }
    // The texts of the last complete reply's lines, code and separator removed
    // (EHLO's capabilities); at most kMaxReplyLines are kept.
    const std::vector<std::string>& Lines() const { return lines_; }
    // The last reply line taken, without its CR LF, cut to a length fit to show.
    const std::string& LastReply() const { return lastReply_; }

private:
    char data_[kReplyBufferSize];
    size_t fill_ = 0;
    std::string lastReply_;
    bool inReply_ = false;
    std::vector<std::string> lines_;
};

}  // namespace kovax::sender
