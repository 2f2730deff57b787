#include "platform/text_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ReadWholeFile;
using testing::ScopedTempDir;

TEST(TextWriter, WritesLineFeedsAsCrLfAndRawBytesUnchanged) {
    ScopedTempDir dir;
    const std::string path = dir.File("out");
    TextWriter writer;
    ASSERT_TRUE(writer.Open(path));
    writer.Write("a\nb\n\nc");
    writer.WriteRaw("\n\r\n");
    writer.Write("\r\n");  // an existing CR stays; its LF still becomes CR LF
    ASSERT_TRUE(writer.Close());
    EXPECT_EQ(ReadWholeFile(path), "a\r\nb\r\n\r\nc\n\r\n\r\r\n");
}

TEST(TextWriter, WritesLargeOutputCompletely) {
    ScopedTempDir dir;
    const std::string path = dir.File("out");
    const std::string raw(200 * 1024, 'r');
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line\n";
    TextWriter writer;
    ASSERT_TRUE(writer.Open(path));
    writer.Write("x");
    writer.WriteRaw(raw);
    writer.Write(text);
    ASSERT_TRUE(writer.Close(/*durable=*/true));
    std::string crlf;
    for (int i = 0; i < 20000; ++i) crlf += "line\r\n";
    EXPECT_EQ(ReadWholeFile(path), "x" + raw + crlf);
}

TEST(TextWriter, WritesThroughAnAdoptedDescriptor) {
    ScopedTempDir dir;
    const std::string path = dir.File("adopted");
    TextWriter writer;
    writer.Adopt(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(writer.IsOpen());
    writer.WriteRaw("one\r\n");
    writer.Write("two\n");
    EXPECT_TRUE(writer.Close());
    EXPECT_EQ(ReadWholeFile(path), "one\r\ntwo\r\n");
}

TEST(TextWriter, ReportsFailures) {
    ScopedTempDir dir;
    TextWriter writer;
    EXPECT_FALSE(writer.Open(dir.File("no/such/dir/file")));
    EXPECT_FALSE(writer.Close());

    // A device that is always full: the write fails and Close says so.
    ASSERT_TRUE(writer.Open("/dev/full"));
    writer.Write("data\n");
    EXPECT_FALSE(writer.Close());
}

}  // namespace
}  // namespace kovax
