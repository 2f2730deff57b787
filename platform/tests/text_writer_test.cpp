/*
 * Tests TextWriter: LF to CR LF conversion in Write, bytes left unchanged by WriteRaw, and output
 * far past the 64 KiB flush size. Further tests cover writing through an adopted descriptor and
 * appending the rest of a file or a pipe. The last reports failures through Close.
 */
#include "platform/text_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
    // Trace: "a\nb\n\nc" becomes "a\r\nb\r\n\r\nc", the raw "\n\r\n" stays as it is, and "\r\n"
    // becomes "\r\r\n".
    EXPECT_EQ(ReadWholeFile(path), "a\r\nb\r\n\r\nc\n\r\n\r\r\n");
}

TEST(TextWriter, WritesLargeOutputCompletely) {
    ScopedTempDir dir;
    const std::string path = dir.File("out");
    // A 200 KiB block exceeds the flush size and takes WriteRaw's large-block path. The 100000
    // text bytes grow to 120000 through repeated buffered flushes.
    const std::string raw(200 * 1024, 'r');
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line\n";
    TextWriter writer;
    ASSERT_TRUE(writer.Open(path));
    // The buffered "x" must reach the file before the large raw block that follows it.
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

// From a file's current offset to its end, after what is buffered; from a
// pipe, which the kernel cannot copy from, through a buffer.
TEST(TextWriter, AppendsTheRestOfAFile) {
    ScopedTempDir dir;
    const std::string content = std::string(100000, 'f') + "end";
    const std::string source = dir.Write("source", "skip" + content);
    TextWriter writer;
    ASSERT_TRUE(writer.Open(dir.File("out")));
    writer.Write("head\n");
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // Skips the four bytes of "skip", so only the content is appended.
    ASSERT_EQ(::lseek(in, 4, SEEK_SET), 4);
    // "head\r\n" is flushed first, then the source is copied from offset 4 to its end.
    EXPECT_TRUE(writer.AppendFile(in));
    ::close(in);

    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_EQ(::write(pipe[1], "piped", 5), 5);
    ::close(pipe[1]);
    // A pipe is copied through a buffer, and its bytes are appended unconverted.
    EXPECT_TRUE(writer.AppendFile(pipe[0]));
    ::close(pipe[0]);
    writer.Write("tail");
    ASSERT_TRUE(writer.Close());
    // Appended bytes get no line-end conversion; only the Write texts do.
    EXPECT_EQ(ReadWholeFile(dir.File("out")), "head\r\n" + content + "pipedtail");

    ASSERT_TRUE(writer.Open(dir.File("out2")));
    const int wrongWay = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
    // The source is open for writing only, so reading from it fails. AppendFile returns false and
    // the failure stays, so Close below returns false too.
    EXPECT_FALSE(writer.AppendFile(wrongWay));
    ::close(wrongWay);
    EXPECT_FALSE(writer.Close());
}

TEST(TextWriter, ReportsFailures) {
    ScopedTempDir dir;
    TextWriter writer;
    EXPECT_FALSE(writer.Open(dir.File("no/such/dir/file")));
    // Close on a writer whose Open failed returns false.
    EXPECT_FALSE(writer.Close());

    // A device that is always full: the write fails and Close says so.
    ASSERT_TRUE(writer.Open("/dev/full"));
    writer.Write("data\n");
    // The write happens at Close's flush, fails on the full device, and Close returns false.
    EXPECT_FALSE(writer.Close());
}

}  // namespace
}  // namespace kovax
