// Every reader is fed each input in one piece, split at every position into
// two and three pieces, and one byte at a time: the result must never change.
#include "pop3/reply_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "pop3/tests/fake_pop3_server.h"

namespace kovax::pop3 {
namespace {

// Builds the whole input, every split into two pieces, every split into three pieces (empty pieces
// included, since i may equal j or either end), and one piece per byte. For a 2-byte input that is
// 1 + 3 + 6 + 1 = 11 feedings.
std::vector<std::vector<std::string>> Splits(const std::string& input) {
    std::vector<std::vector<std::string>> all;
    all.push_back({input});
    for (size_t i = 0; i <= input.size(); ++i) {
        all.push_back({input.substr(0, i), input.substr(i)});
        for (size_t j = i; j <= input.size(); ++j)
            all.push_back({input.substr(0, i), input.substr(i, j - i), input.substr(j)});
    }
    std::vector<std::string> bytes;
    for (char c : input) bytes.emplace_back(1, c);
    all.push_back(bytes);
    return all;
}

// Brackets make empty pieces visible in failure messages.
std::string Describe(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += "[" + p + "]";
    return out;
}

struct CollectorCase {
    bool multiLine;
    std::string input;
    bool complete;
    // complete says whether the reply's end was reached.
    std::string text;  // the reply; the rest of the input is left over
};

// Feed returns how many bytes belong to the reply and stops at its end, so a following reply is
// never taken. A single-line reply ends at its first CR LF. A multi-line one ends at CR LF "." CR
// LF, unless it is negative, in which case it ends at its first line. The kept text is still
// stuffed ("..x" stays).
TEST(ReplyCollector, SameResultForEverySplit) {
    const CollectorCase cases[] = {
        {false, "+OK 2 320\r\n", true, "+OK 2 320\r\n"},
        {false, "+OK\r\n-ERR next", true, "+OK\r\n"},
        {false, "+OK 2 3", false, "+OK 2 3"},
        {true, "+OK\r\nA: b\r\n..x\r\n\r\n.\r\n", true, "+OK\r\nA: b\r\n..x\r\n\r\n.\r\n"},
        {true, "+OK\r\n.\r\n+OK", true, "+OK\r\n.\r\n"},
        {true, "+OK\r\na\r\n.\r", false, "+OK\r\na\r\n.\r"},
        // A negative reply to a multi-line command is a single line.
        {true, "-ERR no such message\r\n", true, "-ERR no such message\r\n"},
        {true, "-ERR\r\n.\r\n", true, "-ERR\r\n"},
    };
    for (const CollectorCase& c : cases) {
        for (const auto& pieces : Splits(c.input)) {
            ReplyCollector collector(c.multiLine);
            size_t used = 0;
            for (const std::string& p : pieces) used += collector.Feed(p);
            ASSERT_EQ(collector.Complete(), c.complete) << Describe(pieces);
            ASSERT_EQ(collector.Text(), c.text) << Describe(pieces);
            ASSERT_EQ(used, c.text.size()) << Describe(pieces);
        }
    }
}

// The limit here is 12. In the second row "A: 12345\r\n" is kept while the "B" and "..C" lines are
// dropped. used still counts every byte through the terminator, so the next reply stays unread.
TEST(ReplyCollector, LongReplyKeepsWholeLinesUpToTheLimitAndStaysInStep) {
    struct Case {
        std::string input;  // the reply, then the next one
        std::string text;   // what is kept
        size_t used;        // bytes of the reply
    };
    const std::string reply = "+OK\r\nA: 12345\r\nB: 67890\r\n..C\r\n.\r\n";
    const Case cases[] = {
        // Within the limit nothing is dropped.
        {"+OK\r\nA: 1\r\n.\r\n+OK", "+OK\r\nA: 1\r\n.\r\n", 14},
        // Beyond it: the lines that fit, and the terminator.
        {reply + "+OK next\r\n", "+OK\r\nA: 12345\r\n.\r\n", reply.size()},
        // A terminator-like run inside a dropped line does not end the reply.
        {"+OK\r\nA: 12345678901234\r\n\r\n.x\r\n.\r\n-ERR", "+OK\r\n.\r\n", 33},
    };
    for (const Case& c : cases) {
        for (const auto& pieces : Splits(c.input)) {
            ReplyCollector collector(true, 12);
            size_t used = 0;
            for (const std::string& p : pieces) used += collector.Feed(p);
            ASSERT_TRUE(collector.Complete()) << Describe(pieces);
            ASSERT_EQ(collector.Text(), c.text) << Describe(pieces);
            ASSERT_EQ(used, c.used) << Describe(pieces);
        }
    }
}

// A status line with no CR LF grows until it passes kMaxStatusLine. The loop stops once Overlong
// is set, or after one chunk more than the limit. From then on even a CR LF is not taken.
TEST(ReplyCollector, OverlongStatusLineIsRefused) {
    for (const bool multiLine : {false, true}) {
        ReplyCollector collector(multiLine);
        const std::string chunk(4096, '+');
        size_t fed = 0;
        while (!collector.Overlong() && fed <= kMaxStatusLine + chunk.size()) fed += collector.Feed(chunk);
        EXPECT_TRUE(collector.Overlong());
        EXPECT_FALSE(collector.Complete());
        EXPECT_LE(collector.Text().size(), kMaxStatusLine + chunk.size());
        EXPECT_EQ(collector.Feed("\r\n"), 0u);
    }
}

struct DecodeResult {
    RetrDecoder::Outcome outcome;
    std::string message;
    size_t used;
    int64_t written;
};

// Feeds each piece to one fresh decoder that writes into a string. It returns the outcome, the
// decoded message, the bytes taken and the decoder's own count of bytes written.
DecodeResult Decode(const std::vector<std::string>& pieces) {
    RetrDecoder decoder;
    std::string message;
    StringSink sink(message);
    size_t used = 0;
    for (const std::string& p : pieces) used += decoder.Feed(p, sink);
    return {decoder.Result(), message, used, decoder.Written()};
}

struct RetrCase {
    std::string reply;
    RetrDecoder::Outcome outcome;
    std::string message;
    size_t used;  // bytes of the reply the decoder takes
};

// The status line is dropped, the content is unstuffed and the terminator is taken. A "-ERR" line
// is refused after taking its 22 bytes. Bytes after the reply are left. The status line ends only
// at CR LF, so "+OK x\ny\r\n" is all status. "abc\r\n." is pending with the dot taken but not yet
// written, since it could be stuffing or the terminator.
TEST(RetrDecoder, SameResultForEverySplit) {
    using O = RetrDecoder::Outcome;
    const std::string full = "+OK 12 octets\r\nA: b\r\n\r\nbody\r\n.\r\n";
    const std::string stuffed = "+OK\r\n..dots\r\n.x\r\n...\r\n.\r\n";
    const RetrCase cases[] = {
        {full, O::kComplete, "A: b\r\n\r\nbody\r\n", full.size()},
        {stuffed, O::kComplete, ".dots\r\nx\r\n..\r\n", stuffed.size()},
        {"+OK\r\n.\r\n", O::kComplete, "", 8},
        {"+ok\r\nx\r\n.\r\n", O::kComplete, "x\r\n", 11},
        {"-ERR no such message\r\n", O::kRefused, "", 22},
        {"+OK\r\nx\r\n.\r\n+OK next", O::kComplete, "x\r\n", 11},
        // A dot and CR without LF: the dot was stuffing, the CR is data.
        {"+OK\r\n.\rX\r\n.\r\n", O::kComplete, "\rX\r\n", 13},
        // Only CR LF starts a line.
        {"+OK\r\na\n.b\r\n.\r\n", O::kComplete, "a\n.b\r\n", 14},
        {"+OK x\ny\r\nbody\r\n.\r\n", O::kComplete, "body\r\n", 18},
        {"+OK\r\nabc\r\nde", O::kPending, "abc\r\nde", 12},
        {"+OK\r\nabc\r\n.", O::kPending, "abc\r\n", 11},
        {"+O", O::kPending, "", 2},
    };
    for (const RetrCase& c : cases) {
        for (const auto& pieces : Splits(c.reply)) {
            const DecodeResult r = Decode(pieces);
            ASSERT_EQ(r.outcome, c.outcome) << Describe(pieces);
            ASSERT_EQ(r.message, c.message) << Describe(pieces);
            ASSERT_EQ(r.used, c.used) << Describe(pieces);
            // Written must match the bytes delivered to the sink in every row.
            ASSERT_EQ(r.written, static_cast<int64_t>(c.message.size())) << Describe(pieces);
        }
    }
}

TEST(RetrDecoder, RestoresStuffedMessagesInRandomPieces) {
    // A fixed seed keeps every run's 300 messages and splits the same.
    std::mt19937 random(7);
    // The atoms place dots at line starts, add bare CR and LF, and form terminator-like runs
    // inside the data.
    const std::string atoms[] = {".", "..", "\r\n", "\r", "\n", "x", "abc", "\r\n.", "\r\n.\r"};
    for (int round = 0; round < 300; ++round) {
        std::string message;
        const int parts = 1 + int(random() % 40);
        for (int i = 0; i < parts; ++i) message += atoms[random() % std::size(atoms)];
        // The message must end in CR LF before stuffing, as the terminator line follows it.
        message += "\r\n";
        const std::string reply = "+OK\r\n" + testing::Stuffed(message);
        std::vector<std::string> pieces;
        for (size_t at = 0; at < reply.size();) {
            // Pieces are 1 to 7 bytes long, with the last one possibly shorter.
            const size_t len = 1 + random() % 7;
            pieces.push_back(reply.substr(at, len));
            at += len;
        }
        const DecodeResult r = Decode(pieces);
        ASSERT_EQ(r.outcome, RetrDecoder::Outcome::kComplete) << Describe(pieces);
        ASSERT_EQ(r.message, message) << Describe(pieces);
        ASSERT_EQ(r.used, reply.size());
    }
}

}  // namespace
}  // namespace kovax::pop3
