/*
 * Tests ReplyReader, a buffer that callers fill by writing up to Room() bytes at Space() and then
 * reporting them with Received(). TakeReply() is then called repeatedly: it yields the first
 * character of each complete reply and a negative value once none is complete. Lines() holds the
 * text of the last reply's lines after their four-character prefix, Buffered() counts the bytes
 * not yet consumed, and Overflowed() tells whether a line filled the buffer without ending.
 */
#include "sender/reply_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kovax::sender {
namespace {

// Receives `first` and then `second`, taking every complete reply after each.
std::vector<int> Replies(const std::string& first, const std::string& second, bool* overflowed = nullptr) {
    // A fresh reader for each call, so no split inherits bytes from another.
    ReplyReader reader;
    std::vector<int> replies;
    for (const std::string& piece : {first, second}) {
        EXPECT_LE(piece.size(), reader.Room());
        // Copies at most Room() bytes. The EXPECT_LE above flags the case where the piece would
        // have been cut.
        std::memcpy(reader.Space(), piece.data(), std::min(piece.size(), reader.Room()));
        reader.Received(std::min(piece.size(), reader.Room()));
        // Drains every reply completed so far. A partial line stays buffered until the next piece
        // arrives.
        for (int code; (code = reader.TakeReply()) >= 0;) replies.push_back(code);
    }
    if (overflowed) *overflowed = reader.Overflowed();
    return replies;
}

// The cut runs from 0 up to the full size, so both an empty first piece and an empty second piece
// are covered. The three 220 lines make one reply, "25" makes one, "354 go" makes one and "-x"
// makes one, giving four codes.
TEST(ReplyReader, SameRepliesAtEverySplit) {
    const std::string input = "220-fake.test\r\n220-\r\n220 ready\r\n25\r\n354 go\r\n-x\r\n";
    for (size_t cut = 0; cut <= input.size(); ++cut)
        EXPECT_EQ(Replies(input.substr(0, cut), input.substr(cut)), (std::vector<int>{'2', '2', '3', '-'}))
            << "cut at " << cut;
}

TEST(ReplyReader, LineThatFillsTheBufferOverflows) {
    bool overflowed = false;
    // 4 + (kReplyBufferSize − 6) + 2 is exactly kReplyBufferSize bytes. A complete line that
    // exactly fills the buffer is still read.
    const std::string fits = "250 " + std::string(kReplyBufferSize - 6, 'x') + "\r\n";
    EXPECT_EQ(Replies(fits, ""), std::vector<int>{'2'});
    // The same number of bytes with no line end yields no reply and sets Overflowed.
    EXPECT_TRUE(Replies(std::string(kReplyBufferSize, 'x'), "", &overflowed).empty());
    EXPECT_TRUE(overflowed);
}

TEST(ReplyReader, KeepsTheLinesOfTheLastReplyOnly) {
    ReplyReader reader;
    const auto feed = [&](const std::string& bytes) {
        std::memcpy(reader.Space(), bytes.data(), bytes.size());
        reader.Received(bytes.size());
    };
    // The trailing "25" is the start of the EHLO reply's final line, which the next feed
    // completes.
    feed("220 hi\r\n250-mail.test\r\n250-SIZE 10\r\n25");
    EXPECT_EQ(reader.TakeReply(), '2');
    EXPECT_EQ(reader.Lines(), std::vector<std::string>{"hi"});
    // The EHLO reply has not ended yet, so TakeReply gives -1 and keeps the partial line.
    EXPECT_EQ(reader.TakeReply(), -1);
    feed("0 STARTTLS\r\n");
    EXPECT_EQ(reader.TakeReply(), '2');
    EXPECT_EQ(reader.Lines(), (std::vector<std::string>{"mail.test", "SIZE 10", "STARTTLS"}));
    EXPECT_EQ(reader.Buffered(), 0u);
    // A reply of many lines keeps only the first ones, and ends all the same.
    for (size_t i = 0; i < kMaxReplyLines + 10; ++i) {
        feed("250-X\r\n");
        EXPECT_EQ(reader.TakeReply(), -1);
    }
    feed("250 END\r\n1");
    EXPECT_EQ(reader.TakeReply(), '2');
    // kMaxReplyLines + 11 lines arrived, but only kMaxReplyLines were kept.
    EXPECT_EQ(reader.Lines().size(), kMaxReplyLines);
    // The "1" after "250 END\r\n" stays buffered for the next reply.
    EXPECT_EQ(reader.Buffered(), 1u);
}

}  // namespace
}  // namespace kovax::sender
