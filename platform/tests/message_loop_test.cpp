/*
 * Tests the message loop through a window that records each call it receives. The tests check that
 * posted messages are dispatched in posting order, and that a send runs at once ahead of them.
 * They also check that removed messages and messages for a destroyed window never arrive. The
 * timer test checks that only timers still running fire, in order of due time. The descriptor test
 * checks that a readable watched descriptor wakes a waiting loop and that an unwatched one does
 * not.
 */
#include "platform/message_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <poll.h>

#include <memory>
#include <vector>

namespace kovax {
namespace {

using namespace std::chrono_literals;

struct Recording : Window {
    intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t) override {
        // Encodes each call as message * 100 + wParam, so kWmUser with wParam 4 records kWmUser *
        // 100 + 4. One int vector then keeps both which value arrived and the dispatch order.
        seen->push_back(int(message * 100 + wParam));
        // The value the first test expects SendMessage to hand back.
        return 7;
    }
    std::vector<int>* seen;
    explicit Recording(std::vector<int>* s) : seen(s) {}
};

// Dispatches until the queue stays empty for `quiet`.
void Drain(std::chrono::milliseconds quiet = 20ms) {
    Message m;
    while (WaitMessage(m, quiet)) DispatchMessage(m);
}

TEST(MessageLoop, PostedMessagesArriveInOrderAndDieWithTheirWindow) {
    std::vector<int> seen;
    Recording kept(&seen);
    auto gone = std::make_unique<Recording>(&seen);
    PostMessage(&kept, kWmUser, 1, 0);
    PostMessage(gone.get(), kWmUser, 2, 0);
    PostMessage(&kept, kWmUser, 3, 0);
    // After this call the expected list holds kept's posts 1 and 4 but not 3.
    RemoveMessages(&kept, kWmUser, 3);
    PostMessage(&kept, kWmUser, 4, 0);
    // Destroying the window while its post of 2 is queued must keep that message from being
    // dispatched.
    gone.reset();
    // SendMessage runs WindowProc before returning its 7, so 5 comes first in the list, ahead of
    // the queued 1 and 4.
    EXPECT_EQ(SendMessage(&kept, kWmUser, 5, 0), 7);
    Drain();
    EXPECT_EQ(seen, (std::vector<int>{kWmUser * 100 + 5, kWmUser * 100 + 1, kWmUser * 100 + 4}));

    PostQuitMessage(3);
    Message m;
    // Once the quit message is reached, GetMessage returns false and leaves the code passed to
    // PostQuitMessage in wParam.
    EXPECT_FALSE(GetMessage(m));
    EXPECT_EQ(m.wParam, 3u);
}

TEST(MessageLoop, TimersRunInDueOrderUnlessStopped) {
    std::vector<int> fired;
    Timer late, early, stopped;
    late.Start(60ms, [&] { fired.push_back(2); });
    early.Start(10ms, [&] { fired.push_back(1); });
    stopped.Start(20ms, [&] { fired.push_back(3); });
    // Stopped before it is due, so 3 must never be recorded.
    stopped.Stop();
    {
        // Due first, at 5 ms, but destroyed at the end of this scope, so 4 must never be recorded
        // either.
        Timer destroyed;
        destroyed.Start(5ms, [&] { fired.push_back(4); });
    }
    EXPECT_TRUE(late.Running());
    // The 120 ms quiet period outlasts the 60 ms timer, so both live timers fire before Drain
    // returns.
    Drain(120ms);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    // The timer stops running after it has fired once.
    EXPECT_FALSE(late.Running());
}

TEST(MessageLoop, WatchedDescriptorWakesTheLoop) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::vector<int> seen;
    Recording window(&seen);
    // Reads one byte and posts its digit as wParam: the byte '4' posts 4.
    WatchDescriptor(pipeFds[0], POLLIN, [&](short revents) {
        char c;
        if ((revents & POLLIN) && ::read(pipeFds[0], &c, 1) == 1) PostMessage(&window, kWmUser, uintptr_t(c - '0'), 0);
    });
    ASSERT_EQ(::write(pipeFds[1], "4", 1), 1);
    Message m;
    // Returns within the second only because the readable pipe ran the callback, which posted a
    // message.
    ASSERT_TRUE(WaitMessage(m, 1s));
    DispatchMessage(m);
    // After unwatching, the "5" written next stays unread and nothing posts it, so only 4 is
    // recorded.
    UnwatchDescriptor(pipeFds[0]);
    ASSERT_EQ(::write(pipeFds[1], "5", 1), 1);
    Drain();
    EXPECT_EQ(seen, std::vector<int>{kWmUser * 100 + 4});
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
}  // namespace kovax
