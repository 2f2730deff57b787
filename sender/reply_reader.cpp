/*
 * Cuts CR LF lines off the front of a fixed receive buffer; a line whose fourth byte is '-'
 * continues the reply and any other ends it, so one call may consume several lines before it
 * returns.
 */
#include "sender/reply_reader.h"

#include <algorithm>
#include <cstring>

namespace kovax::sender {

namespace {
constexpr size_t kShownReplyLength = 120;
}  // namespace

int ReplyReader::TakeReply() {
    for (;;) {
        const void* end = memmem(data_, fill_, "\r\n", 2);
        if (end == nullptr) return -1;
        const size_t length = size_t(static_cast<const char*>(end) - data_) + 2;
        const bool continuation = length > 3 && data_[3] == '-';
        const int first = static_cast<unsigned char>(data_[0]);
        if (!inReply_) lines_.clear();
        inReply_ = continuation;
        // Skips the code and separator: "250-SIZE 1000\r\n" (length 15) keeps "SIZE 1000".
        if (lines_.size() < kMaxReplyLines) lines_.emplace_back(data_ + std::min<size_t>(length - 2, 4), data_ + length - 2);
        if (!continuation) {
            // Shown to the user: printable ASCII only.
            lastReply_.assign(data_, std::min<size_t>(length - 2, kShownReplyLength));
            for (char& c : lastReply_)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        }
        // Shifts the rest down so the next line starts at data_[0].
        std::memmove(data_, data_ + length, fill_ - length);
        fill_ -= length;
        if (!continuation) return first;
    }
}

}  // namespace kovax::sender
