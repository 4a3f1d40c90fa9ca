/*
 * Worker threads started by the constructor take jobs in arrival order from one queue, and a job
 * ends in a call of either run or expire. The mutex guards the queue and the stopping flag; run
 * and expire are called after it is released, so a slow callback holds up neither push() nor the
 * other workers.
 */
#include "work_queue.hpp"

#include <algorithm>

namespace quorvel::sync {

WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity,
                     std::chrono::steady_clock::duration wait_limit, Clock now)
    : capacity_(capacity), wait_limit_(wait_limit), now_(std::move(now)) {
    // A count of 0 still gives one worker, since otherwise nothing would take jobs off the queue.
    for (std::size_t n = 0; n < std::max<std::size_t>(threads, 1); ++n)
        threads_.emplace_back([this] { work(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that a worker between its check and its sleep cannot miss the
        // notification.
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    for (auto& queued : queue_) queued.job.expire(Expiry::stopped);
}

void WorkQueue::push(Job job) {
    std::vector<Job> gone;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) {
            // Only when full: a look at each requester costs a system call.
            auto kept = std::stable_partition(queue_.begin(), queue_.end(), [](const Queued& waiting) {
                return !waiting.job.wanted || waiting.job.wanted();
            });
            for (auto it = kept; it != queue_.end(); ++it) gone.push_back(std::move(it->job));
            queue_.erase(kept, queue_.end());
        }
        if (!stopping_ && queue_.size() < capacity_) {
            queue_.push_back({std::move(job), now_()});
            queued = true;
        }
    }
    for (auto& expired : gone) expired.expire(Expiry::gone);
    if (queued) {
        ready_.notify_one();
    } else {
        // The job is still whole here, since only the queued branch moves from it.
        job.expire(Expiry::full);
    }
}

void WorkQueue::work() {
    for (;;) {
        Queued queued;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            queued = std::move(queue_.front());
            queue_.pop_front();
        }
        // A wait of exactly the limit still runs.
        if (now_() - queued.since > wait_limit_) {
            queued.job.expire(Expiry::late);
        } else if (queued.job.wanted && !queued.job.wanted()) {
            queued.job.expire(Expiry::gone);
        } else {
            queued.job.run();
        }
    }
}

}  // namespace quorvel::sync
