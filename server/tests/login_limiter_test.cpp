/*
 * Tests LoginLimiter against a clock that the tests pass in and step forward themselves. Each
 * failure recorded through Failed can make Allowed refuse and Wait report a delay. A user and
 * address pair gets doubling, capped delays once it uses up kFreeFailures. A whole address is
 * refused once its failure count is reached within kWindow. Succeeded clears only the pair it
 * names.
 */
#include "server/login_limiter.h"

#include <gtest/gtest.h>

namespace kovax::server {
namespace {

using Clock = LoginLimiter::Clock;
using std::chrono::seconds;

// One (user, address) pair waits longer after each failure past the free ones;
// nobody else waits for it.
TEST(LoginLimiter, APairWaitsLongerAfterEachFailureAndOnlyThatPair) {
    LoginLimiter limiter;
    // A value-initialized time_point is the clock's epoch, giving a fixed start for every offset.
    const Clock::time_point t0{};
    for (int i = 0; i < LoginLimiter::kFreeFailures; ++i) {
        EXPECT_TRUE(limiter.Allowed("taro", "10.0.0.1", t0)) << i;
        limiter.Failed("taro", "10.0.0.1", t0);
    }
    struct Check {
        const char* why;
        const char* user;
        const char* address;
        seconds wait;
    } checks[] = {
        {"the pair", "taro", "10.0.0.1", LoginLimiter::kFirstDelay},
        {"the user elsewhere", "taro", "10.0.0.2", seconds(0)},
        {"another user from there", "jiro", "10.0.0.1", seconds(0)},
    };
    for (const Check& c : checks) EXPECT_EQ(limiter.Wait(c.user, c.address, t0), c.wait) << c.why;

    // Each further failure doubles the wait, up to the cap.
    Clock::time_point t = t0;
    seconds expected = LoginLimiter::kFirstDelay;
    for (int i = 0; i < 20; ++i) {
        // Stepping forward by the current wait lands on the moment the pair is admitted again.
        t += limiter.Wait("taro", "10.0.0.1", t);
        ASSERT_TRUE(limiter.Allowed("taro", "10.0.0.1", t)) << i;
        limiter.Failed("taro", "10.0.0.1", t);
        // With kFirstDelay doubling each round, the expected wait rises until it stays at
        // kMaxDelay.
        expected = std::min(expected * 2, seconds(LoginLimiter::kMaxDelay));
        EXPECT_EQ(limiter.Wait("taro", "10.0.0.1", t), expected) << i;
    }
    // A success clears the pair.
    limiter.Succeeded("taro", "10.0.0.1");
    EXPECT_TRUE(limiter.Allowed("taro", "10.0.0.1", t));
}

TEST(LoginLimiter, AnAddressAloneIsLimitedAtItsOwnCountForTheWindow) {
    // Ten failures from ten different users share only the address, so only the address limit can
    // trip.
    LoginLimiter limiter(10);
    const Clock::time_point t0{};
    for (int i = 0; i < 10; ++i) {
        const std::string user = "user" + std::to_string(i);
        EXPECT_TRUE(limiter.Allowed(user, "10.0.0.1", t0 + seconds(i))) << i;
        limiter.Failed(user, "10.0.0.1", t0 + seconds(i));
    }
    // The window counts from the first failure at t0, so ten seconds later kWindow minus ten
    // seconds remain.
    EXPECT_EQ(limiter.Wait("taro", "10.0.0.1", t0 + seconds(10)), LoginLimiter::kWindow - seconds(10));
    EXPECT_TRUE(limiter.Allowed("taro", "10.0.0.2", t0 + seconds(10)));
    limiter.Succeeded("user1", "10.0.0.1");  // does not open the address
    EXPECT_FALSE(limiter.Allowed("taro", "10.0.0.1", t0 + seconds(10)));
    // The address is admitted once kWindow has passed since t0.
    EXPECT_TRUE(limiter.Allowed("taro", "10.0.0.1", t0 + LoginLimiter::kWindow));
}

}  // namespace
}  // namespace kovax::server
