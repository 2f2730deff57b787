/*
 * Checks that LookUpWithin resolves a numeric IPv4 address within its time limit: it returns 0 and
 * an IPv4 result list, which the caller frees.
 */
#include "pop3/host_lookup.h"

#include <gtest/gtest.h>

namespace kovax::pop3 {
namespace {

using namespace std::chrono_literals;

addrinfo StreamHints() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes "110" a plain port number, so no service-name lookup happens.
    hints.ai_flags = AI_NUMERICSERV;
    return hints;
}

TEST(LookUpWithin, NumericAddressAnswersAtOnce) {
    addrinfo* found = nullptr;
    ASSERT_EQ(LookUpWithin("127.0.0.1", "110", StreamHints(), 1000ms, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ai_family, AF_INET);
    ::freeaddrinfo(found);
}

}  // namespace
}  // namespace kovax::pop3
