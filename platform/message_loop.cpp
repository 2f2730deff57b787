/*
 * Runs one process-wide Loop reached through TheLoop. Posted messages wait in its deque. Take
 * drains it, and while it is empty WaitOnce runs due timers or polls the watched descriptors until
 * the earliest timer or the caller's deadline. Watches are keyed by descriptor and carry a
 * generation number. Timers are keyed by the id a Timer holds, so stopping a Timer is just erasing
 * its entry.
 */
#include "platform/message_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <vector>

namespace kovax {
namespace {

using Clock = std::chrono::steady_clock;

// generation separates a watch from a later one on the same descriptor.
struct WatchEntry {
    short events = 0;
    uint64_t generation = 0;
    std::function<void(short)> ready;
};

struct TimerEntry {
    Clock::time_point due;
    std::function<void()> expired;
};

struct Loop {
    std::deque<Message> queue;
    std::map<int, WatchEntry> watches;
    std::map<uint64_t, TimerEntry> timers;
    uint64_t nextGeneration = 1;
    uint64_t nextTimer = 1;

    // Runs every timer that is due; true when one ran.
    bool RunDueTimers() {
        bool ran = false;
        // now is fixed for the pass, so a timer started with zero delay by a callback waits for
        // the next pass instead of looping here.
        const Clock::time_point now = Clock::now();
        for (;;) {
            auto due = std::find_if(timers.begin(), timers.end(),
                                    [&](const auto& t) { return t.second.due <= now; });
            if (due == timers.end()) return ran;
            // The callback is moved out and its entry erased before the call, so the callback may
            // start or stop timers, even its own Timer. The search restarts each time because the
            // map may have changed.
            std::function<void()> expired = std::move(due->second.expired);
            timers.erase(due);
            expired();
            ran = true;
        }
    }

    // Waits until a descriptor is ready or the next timer is due, at most until
    // `deadline`, and runs what became ready.
    void WaitOnce(Clock::time_point deadline) {
        // When timers ran, the loop returns without polling so Take can look at the queue, since
        // their callbacks usually post.
        if (RunDueTimers()) return;
        Clock::time_point until = deadline;
        for (const auto& t : timers) until = std::min(until, t.second.due);
        std::vector<pollfd> fds;
        std::vector<uint64_t> generations;
        for (const auto& [fd, w] : watches) {
            fds.push_back({fd, w.events, 0});
            generations.push_back(w.generation);
        }
        int timeout = -1;
        if (until != Clock::time_point::max()) {
            // Rounding up keeps poll from waking just before the due time and spinning. For
            // example, 1.2 ms left becomes 2 ms. The clamp keeps the timeout between zero and one
            // day.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            timeout = int(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
        }
        // On a poll error n is negative, and only the timers run before Take loops.
        const int n = ::poll(fds.data(), fds.size(), timeout);
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                // A callback may have dropped or replaced this watch meanwhile.
                auto w = watches.find(fds[i].fd);
                // A watch replaced during this pass has a newer generation, so readiness seen for
                // the old one is not delivered to the new callback.
                if (w == watches.end() || w->second.generation != generations[i]) continue;
                // The callback is copied because it may erase or replace its own watch, which
                // would destroy the function that is running.
                auto ready = w->second.ready;
                ready(fds[i].revents);
            }
        }
        RunDueTimers();
    }

    bool Take(Message& message, Clock::time_point deadline) {
        while (queue.empty()) {
            if (Clock::now() >= deadline) return false;
            WaitOnce(deadline);
        }
        message = queue.front();
        queue.pop_front();
        return true;
    }
};

// Never destroyed: windows and timers that outlive main may still reach it.
Loop& TheLoop() {
    // The pointer is never deleted, so no static destructor runs.
    static Loop* loop = new Loop;
    return *loop;
}

}  // namespace

// Dropping the window's queued messages means DispatchMessage never reaches a destroyed window.
Window::~Window() {
    auto& queue = TheLoop().queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(), [this](const Message& m) { return m.window == this; }),
                queue.end());
}

void PostMessage(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    TheLoop().queue.push_back({window, message, wParam, lParam});
}

intptr_t SendMessage(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    return window ? window->WindowProc(message, wParam, lParam) : 0;
}

void PostQuitMessage(int exitCode) { PostMessage(nullptr, kWmQuit, uintptr_t(exitCode), 0); }

void RemoveMessages(Window* window, unsigned message, uintptr_t wParam) {
    auto& queue = TheLoop().queue;
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Message& m) {
                                   return m.window == window && m.message == message && m.wParam == wParam;
                               }),
                queue.end());
}

bool GetMessage(Message& message) {
    // With an unbounded deadline Take returns only once it holds a message, so its result is not
    // needed.
    TheLoop().Take(message, Clock::time_point::max());
    return message.message != kWmQuit;
}

bool WaitMessage(Message& message, std::chrono::milliseconds limit) {
    // Unlike GetMessage, this returns true for the quit message, so the caller checks
    // message.message.
    return TheLoop().Take(message, Clock::now() + limit);
}

intptr_t DispatchMessage(const Message& message) {
    return SendMessage(message.window, message.message, message.wParam, message.lParam);
}

void WatchDescriptor(int fd, short events, std::function<void(short revents)> ready) {
    Loop& loop = TheLoop();
    if (events == 0) {
        loop.watches.erase(fd);
        return;
    }
    // Each registration gets a fresh generation, even when the same descriptor is registered
    // again.
    loop.watches[fd] = WatchEntry{events, loop.nextGeneration++, std::move(ready)};
}

void UnwatchDescriptor(int fd) { TheLoop().watches.erase(fd); }

void Timer::Start(std::chrono::milliseconds delay, std::function<void()> expired) {
    Stop();
    Loop& loop = TheLoop();
    // Ids start at 1, so id_ 0 means not started.
    id_ = loop.nextTimer++;
    loop.timers[id_] = TimerEntry{Clock::now() + delay, std::move(expired)};
}

void Timer::Stop() {
    if (id_ != 0) TheLoop().timers.erase(id_);
    id_ = 0;
}

// The map is checked because a fired timer has its entry erased while id_ stays set, so Running is
// then false.
bool Timer::Running() const { return id_ != 0 && TheLoop().timers.count(id_) != 0; }

}  // namespace kovax
