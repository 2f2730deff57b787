#pragma once
// The single-threaded message queue that drives event-driven programs: windows
// (objects with a window procedure) receive posted and sent messages; while the
// queue is empty the loop waits on the watched descriptors and the timers, whose
// callbacks usually post messages. Nothing here is thread-safe: the loop and
// everything it calls run on one thread.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kovax {

inline constexpr unsigned kWmDestroy = 0x0002;
inline constexpr unsigned kWmQuit = 0x0012;
inline constexpr unsigned kWmUser = 0x0400;

// A receiver of messages. Messages still queued for a window when it is
// destroyed are dropped.
class Window {
public:
    Window() = default;
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
};

struct Message {
    Window* window = nullptr;
    unsigned message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Queues a message; it reaches the window through GetMessage and DispatchMessage.
void PostMessage(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam);
// Calls the window procedure at once and returns its answer.
intptr_t SendMessage(Window* window, unsigned message, uintptr_t wParam, intptr_t lParam);
// Queues the quit message (window none, wParam = exit code).
void PostQuitMessage(int exitCode);
// Drops queued messages for `window` with this message identifier and wParam.
void RemoveMessages(Window* window, unsigned message, uintptr_t wParam);

// Takes the next message, waiting as long as it takes. False for the quit message.
bool GetMessage(Message& message);
// Takes the next message, waiting at most `limit`. False when none came.
bool WaitMessage(Message& message, std::chrono::milliseconds limit);
// Hands a message to its window procedure; messages without a window are ignored.
intptr_t DispatchMessage(const Message& message);

// Calls `ready` with the poll(2) revents whenever `fd` is ready for `events`
// (POLLIN, POLLOUT; errors and hang-ups are always reported) while the loop
// waits. A second call for the same descriptor replaces the first; events 0
// or UnwatchDescriptor stop the watch.
void WatchDescriptor(int fd, short events, std::function<void(short revents)> ready);
void UnwatchDescriptor(int fd);

// A one-shot timer whose callback runs from the loop once the delay has passed.
// Stopping it, or destroying it, guarantees the callback does not run.
class Timer {
public:
    Timer() = default;
    ~Timer() { Stop(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void Start(std::chrono::milliseconds delay, std::function<void()> expired);
    void Stop();
    bool Running() const;

private:
    uint64_t id_ = 0;
};

}  // namespace kovax
