/*
 * A fixed set of threads takes tasks from one bounded deque under a single mutex. TryPost refuses
 * a task once maxQueued tasks are waiting; running tasks do not count toward that limit. The
 * destructor sets stopping_, wakes every thread and joins them. Run exits only when the queue is
 * empty, so tasks already queued still run.
 */
#include "server/worker_pool.h"

namespace kovax::server {

WorkerPool::WorkerPool(int threads, size_t maxQueued) : maxQueued_(maxQueued) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool WorkerPool::TryPost(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= maxQueued_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

size_t WorkerPool::Pending() {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The thread returns only when stopping and nothing is left queued.
        if (queue_.empty()) return;
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        // Counted as running before the lock is released, so Pending never misses a task between
        // the queue and its call.
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what it held goes before the count drops
        lock.lock();
        --running_;
    }
}

}  // namespace kovax::server
