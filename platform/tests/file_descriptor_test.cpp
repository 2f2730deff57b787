/*
 * Tests FileDescriptor ownership: a move hands the descriptor over, only the last owner closes it,
 * and Release gives it up unclosed. It also checks that ReadFull and WriteFull move every byte
 * through a pipe and report failure on bad descriptors or a pipe with no reader.
 */
#include "platform/file_descriptor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace kovax {
namespace {

// F_GETFD fails on a closed descriptor, so this tells whether fd is still open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsOnceAndHandsItOver) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int readEnd = ends[0];
    {
        FileDescriptor owner(readEnd);
        FileDescriptor moved(std::move(owner));
        EXPECT_FALSE(owner.Valid());
        EXPECT_EQ(moved.Get(), readEnd);
        FileDescriptor assigned;
        assigned = std::move(moved);
        // After two moves the descriptor is still open; it closes once, when the last owner leaves
        // the scope.
        EXPECT_TRUE(IsOpen(readEnd));
    }
    EXPECT_FALSE(IsOpen(readEnd));

    FileDescriptor writer(ends[1]);
    const int released = writer.Release();
    EXPECT_FALSE(writer.Valid());
    EXPECT_TRUE(IsOpen(released));
    ::close(released);
}

// A pipe hands bytes over in pieces; the pair must still move all of them.
TEST(ReadFullWriteFull, MoveEveryByteThroughAPipeAndStopAtTheEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor in(ends[0]);
    FileDescriptor out(ends[1]);
    // 300 KiB is more than a pipe holds, so the writer blocks until the reader drains it, which is
    // why it runs on its own thread.
    std::string data(300 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

    std::thread writer([&] {
        EXPECT_TRUE(WriteFull(out.Get(), data.data(), data.size()));
        // Closing the write end gives the reader end of file. ReadFull asks for 10 bytes more than
        // were sent, so it can only return the short count once the pipe ends.
        out.Reset();
    });
    std::string got(data.size() + 10, '\0');
    const ssize_t n = ReadFull(in.Get(), got.data(), got.size());
    writer.join();
    ASSERT_EQ(n, ssize_t(data.size()));
    got.resize(size_t(n));
    EXPECT_EQ(got, data);
    // A read after end of file returns 0.
    EXPECT_EQ(ReadFull(in.Get(), got.data(), got.size()), 0);
}

TEST(ReadFullWriteFull, ReportFailures) {
    char byte = 'x';
    EXPECT_EQ(ReadFull(-1, &byte, 1), -1);
    EXPECT_FALSE(WriteFull(-1, &byte, 1));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    FileDescriptor out(ends[1]);
    // Writing into a pipe nobody reads fails (EPIPE) instead of blocking.
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(WriteFull(out.Get(), &byte, 1));
}

}  // namespace
}  // namespace kovax
