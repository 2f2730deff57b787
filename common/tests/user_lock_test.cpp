/*
 * Tests UserLock, the exclusive flock on user.lock. The lock excludes an independent descriptor
 * until the guard is destroyed. The bounded form gives up after its bound only while another
 * holder keeps the lock, and it takes the lock once that holder releases it within the bound. The
 * lock also serializes threads that update counters. Held() is false for a missing or empty
 * directory, and that failure is not reported as a timeout.
 */
#include "common/user_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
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

// Creates `name` under the temporary root, with its parents, and returns its path.
std::string MakeDir(const ScopedTempDir& root, const std::string& name) {
    const std::string path = root.File(name);
    std::filesystem::create_directories(path);
    return path;
}

TEST(UserLock, ExcludesEveryOtherHolderUntilReleased) {
    ScopedTempDir user;
    // A separate open file description of the same lock file stands in for another holder. While
    // the guard holds the lock, a non-blocking flock on it fails with EWOULDBLOCK.
    const int probe = ::open(user.File("user.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(probe, 0);
    {
        UserLock lock(user.Path());
        ASSERT_TRUE(lock.Held());
        EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    // Leaving the scope destroyed the guard and closed its descriptor, so the probe now locks at
    // once.
    EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    EXPECT_FALSE(UserLock(user.File("missing")).Held());
    EXPECT_FALSE(UserLock("").Held());
}

TEST(UserLock, BoundedWaitGivesUpOnlyWhileAnotherHolderKeepsIt) {
    using std::chrono::milliseconds;
    ScopedTempDir user;
    {
        UserLock first(user.Path());
        ASSERT_TRUE(first.Held());
        const auto start = std::chrono::steady_clock::now();
        UserLock second(user.Path(), milliseconds(150));
        EXPECT_FALSE(second.Held());
        EXPECT_TRUE(second.TimedOut());
        // The wait lasted at least the bound, which shows that it kept retrying until its
        // deadline.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    }
    // A zero bound still makes one non-blocking try, and that try succeeds on a free lock.
    UserLock free(user.Path(), milliseconds(0));
    EXPECT_TRUE(free.Held());
    EXPECT_FALSE(free.TimedOut());
    UserLock missing(user.File("missing"), milliseconds(100));
    EXPECT_FALSE(missing.Held());
    // Failing to open the lock file is not counted as a timeout.
    EXPECT_FALSE(missing.TimedOut());
}

// A holder that lets go within the bound hands the lock to the waiter.
TEST(UserLock, BoundedWaitTakesTheLockOnceReleased) {
    ScopedTempDir user;
    auto first = std::make_unique<UserLock>(user.Path());
    ASSERT_TRUE(first->Held());
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Destroying the first guard releases the lock after about 100 ms, well within the
        // waiter's 10 s bound.
        first.reset();
    });
    UserLock second(user.Path(), std::chrono::seconds(10));
    releaser.join();
    EXPECT_TRUE(second.Held());
    EXPECT_FALSE(second.TimedOut());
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
                // Each round takes the lock anew, so the three updates of one round run with no
                // other thread's updates between them.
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
    // Six threads times 40 rounds give 240 bumps of `in`, and each box ends at 400. The expected
    // total is (240 + 4) + 6 × (400 + 4) = 244 + 2424 = 2668.
    const uint32_t expected = (kThreads * kRounds + 4) + kThreads * (kRounds * 10 + 4);
    EXPECT_EQ(ReadCounter(user.Path()), expected);
}

}  // namespace
}  // namespace kovax
