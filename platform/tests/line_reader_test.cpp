/*
 * Tests LineReader. It splits on LF or CRLF and reports the bytes each line took, line end
 * included. It keeps a lone CR as text, reads lines longer than its buffer and across refills, and
 * resumes at any offset after a forward or backward Seek. It also reports Size and refuses a
 * missing file.
 */
#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

// The text of a line and the bytes it took from the file, e.g. "ab\r\n" gives "ab" and 4.
struct Line {
    std::string text;
    int64_t taken;
    bool operator==(const Line&) const = default;
};

// Reads until ReadLine returns false, pairing each text with its taken count.
std::vector<Line> ReadAll(LineReader& reader) {
    std::vector<Line> lines;
    std::string text;
    int64_t taken = 0;
    while (reader.ReadLine(text, &taken)) lines.push_back({text, taken});
    return lines;
}

struct LineCase {
    const char* name;
    std::string bytes;
    std::vector<Line> lines;
};

TEST(LineReader, SplitsLinesAndCountsTheBytesEachTook) {
    // Only a CR directly before LF is part of the line end, so "a\r\r\n" gives "a\r" taking 4 and
    // "a\rb\r\n" keeps its inner CR. A last line with no end is still returned.
    const LineCase cases[] = {
        {"crlf", "ab\r\nc\r\n", {{"ab", 4}, {"c", 3}}},
        {"lf", "ab\nc\n", {{"ab", 3}, {"c", 2}}},
        {"mixed", "ab\r\nc\n\r\n", {{"ab", 4}, {"c", 2}, {"", 2}}},
        {"lone cr stays", "a\rb\r\n", {{"a\rb", 5}}},
        {"cr before crlf", "a\r\r\n", {{"a\r", 4}}},
        {"no final line end", "ab\r\ncd", {{"ab", 4}, {"cd", 2}}},
        {"final lone cr", "ab\r", {{"ab\r", 3}}},
        {"empty file", "", {}},
        {"empty lines", "\n\r\n\n", {{"", 1}, {"", 2}, {"", 1}}},
        {"nul inside a line", std::string("a\0b\n", 4), {{std::string("a\0b", 3), 4}}},
    };
    ScopedTempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader;
        ASSERT_TRUE(reader.Open(dir.Write("f", c.bytes)));
        EXPECT_EQ(ReadAll(reader), c.lines);
        // After reading everything, the offset equals the file size, so the taken counts cover
        // every byte.
        EXPECT_EQ(reader.Offset(), static_cast<int64_t>(c.bytes.size()));
        EXPECT_FALSE(reader.Failed());
    }
}

TEST(LineReader, ReadsLinesLongerThanItsBuffer) {
    ScopedTempDir dir;
    const std::string longLine(300 * 1024 + 7, 'x');
    LineReader reader;
    ASSERT_TRUE(reader.Open(dir.Write("f", "a\r\n" + longLine + "\r\nb")));
    // The long line takes its length plus 2 for its CRLF, and the short lines around it still
    // split correctly.
    EXPECT_EQ(ReadAll(reader), (std::vector<Line>{{"a", 3}, {longLine, int64_t(longLine.size() + 2)}, {"b", 1}}));
}

TEST(LineReader, ReadsAcrossBufferRefills) {
    // Lines of many lengths, so line ends fall on every side of each refill.
    ScopedTempDir dir;
    std::string bytes;
    std::vector<Line> want;
    // Line lengths are i*37 mod 5000 (e.g. i=1 gives 37, i=135 gives 4995), alternating CRLF and
    // LF until there is 1 MiB.
    for (int i = 0; bytes.size() < 1024 * 1024; ++i) {
        const std::string text(size_t(i * 37 % 5000), char('a' + i % 26));
        const bool crlf = i % 2 == 0;
        bytes += text + (crlf ? "\r\n" : "\n");
        want.push_back({text, int64_t(text.size() + (crlf ? 2 : 1))});
    }
    LineReader reader;
    ASSERT_TRUE(reader.Open(dir.Write("f", bytes)));
    EXPECT_EQ(ReadAll(reader), want);
}

TEST(LineReader, SeekingToEveryOffsetResumesThere) {
    ScopedTempDir dir;
    std::string bytes;
    for (int i = 0; i < 40; ++i) bytes += std::string(i % 7, 'a' + i % 26) + (i % 3 ? "\r\n" : "\n");
    const std::string path = dir.Write("f", bytes);

    // Every offset, including the end and the point between a CR and its LF; starting at that LF,
    // the expected reader sees an empty line that took 1 byte.
    for (size_t offset = 0; offset <= bytes.size(); ++offset) {
        // What a reader opened on the rest of the file would see.
        LineReader expected;
        ASSERT_TRUE(expected.Open(dir.Write("rest", bytes.substr(offset))));
        const auto want = ReadAll(expected);

        // Seek both forwards (fresh reader) and backwards (after reading to the end).
        LineReader reader;
        ASSERT_TRUE(reader.Open(path));
        ASSERT_TRUE(reader.Seek(static_cast<int64_t>(offset)));
        EXPECT_EQ(ReadAll(reader), want) << "offset " << offset;
        // This Seek goes backwards, since the reader has just read to the end.
        ASSERT_TRUE(reader.Seek(static_cast<int64_t>(offset)));
        EXPECT_EQ(reader.Offset(), static_cast<int64_t>(offset));
        EXPECT_EQ(ReadAll(reader), want) << "offset " << offset << " after a backward seek";
    }
}

TEST(LineReader, ReportsSizeAndRefusesMissingFiles) {
    ScopedTempDir dir;
    LineReader reader;
    // A failed Open leaves the reader closed, so ReadLine returns false.
    EXPECT_FALSE(reader.Open(dir.File("missing")));
    EXPECT_FALSE(reader.IsOpen());
    std::string line;
    EXPECT_FALSE(reader.ReadLine(line));

    ASSERT_TRUE(reader.Open(dir.Write("f", "12345")));
    EXPECT_EQ(reader.Size(), 5);
}

}  // namespace
}  // namespace kovax
