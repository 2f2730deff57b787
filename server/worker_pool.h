#pragma once
// The threads extension calls and password checks run on, apart from the I/O
// threads, so a call that takes seconds never holds up other connections.
// The queue is bounded: past it, new work is refused rather than piled up.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kovax::server {

class WorkerPool {
public:
    WorkerPool(int threads, size_t maxQueued);
    ~WorkerPool();  // runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full; the task is then not run.
    bool TryPost(std::function<void()> task);
    // Tasks queued or running.
    size_t Pending();

private:
    void Run();

    const size_t maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kovax::server
