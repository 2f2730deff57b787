#include "server/login_limiter.h"

#include <gtest/gtest.h>

namespace kovax::server {
namespace {

using Clock = LoginLimiter::Clock;

TEST(LoginLimiter, BlocksAUserAndAnAddressAfterRepeatedFailuresForTheWindow) {
    LoginLimiter limiter;
    const Clock::time_point t0{};
    for (int i = 0; i < LoginLimiter::kMaxFailures; ++i) {
        EXPECT_TRUE(limiter.Allowed("taro", "10.0.0.1", t0)) << i;
        limiter.Failed("taro", "10.0.0.1", t0);
    }
    EXPECT_FALSE(limiter.Allowed("taro", "10.0.0.2", t0));  // the user, from anywhere
    EXPECT_FALSE(limiter.Allowed("jiro", "10.0.0.1", t0));  // anyone, from that address
    EXPECT_TRUE(limiter.Allowed("jiro", "10.0.0.2", t0));
    limiter.Succeeded("taro");  // does not open the address
    EXPECT_FALSE(limiter.Allowed("jiro", "10.0.0.1", t0));
    EXPECT_TRUE(limiter.Allowed("jiro", "10.0.0.1", t0 + LoginLimiter::kWindow));
}

}  // namespace
}  // namespace kovax::server
