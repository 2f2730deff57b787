#include "common/user_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/counter_file.h"
#include "platform/testing/scoped_temp_dir.h"

namespace kovax {
namespace {

using testing::ScopedTempDir;

std::string MakeDir(const ScopedTempDir& root, const std::string& name) {
    const std::string path = root.File(name);
    std::filesystem::create_directories(path);
    return path;
}

TEST(UserLock, ExcludesEveryOtherHolderUntilReleased) {
    ScopedTempDir user;
    const int probe = ::open(user.File("user.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(probe, 0);
    {
        UserLock lock(user.Path());
        ASSERT_TRUE(lock.Held());
        EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    EXPECT_FALSE(UserLock(user.File("missing")).Held());
    EXPECT_FALSE(UserLock("").Held());
}

// Each thread repeatedly bumps its own box counter and recomputes the total, both
// under the user's lock; no bump may be lost and the final total must match the
// final box counters.
TEST(UserLock, ConcurrentCounterUpdatesAndRecomputationsDoNotInterleave) {
    ScopedTempDir user;
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    const std::string shared = MakeDir(user, "in");
    ASSERT_TRUE(WriteCounter(shared, 0));
    std::vector<std::string> boxes;
    for (int t = 0; t < kThreads; ++t) {
        boxes.push_back(MakeDir(user, "box" + std::to_string(t)));
        ASSERT_TRUE(WriteCounter(boxes.back(), 0));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                UserLock lock(user.Path());
                if (!lock.Held()) return;
                WriteCounter(boxes[t], ReadCounter(boxes[t]).value_or(0) + 10);
                WriteCounter(shared, ReadCounter(shared).value_or(0) + 1);
                RecomputeUserTotal(user.Path());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ReadCounter(shared), uint32_t{kThreads * kRounds});
    const uint32_t expected = (kThreads * kRounds + 4) + kThreads * (kRounds * 10 + 4);
    EXPECT_EQ(ReadCounter(user.Path()), expected);
}

}  // namespace
}  // namespace kovax
