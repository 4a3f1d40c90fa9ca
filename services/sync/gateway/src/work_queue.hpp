#pragma once
// A pool of worker threads behind a bounded queue. A job that finds the queue full is refused at
// once, so that a slow database or mail relay makes requests fail fast instead of piling up; a
// job that waited past a limit, or whose requester is gone, is expired instead of run, so that
// the work of clients who gave up does not delay those still waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::sync {

class WorkQueue {
  public:
    // Why a job did not run.
    enum class Expiry { full, late, gone, stopped };
    struct Job {
        std::function<void()> run;           // on a worker thread
        std::function<void(Expiry)> expire;  // instead of run: on a worker thread, or in push()
        std::function<bool()> wanted;        // whether the requester still waits; empty: always
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    WorkQueue(std::size_t threads, std::size_t capacity, std::chrono::steady_clock::duration wait_limit,
              Clock now = std::chrono::steady_clock::now);
    // Expires what is still queued and joins the threads.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues the job; when `capacity` jobs wait already (after those no longer wanted are taken
    // out), it is expired as full at once instead.
    void push(Job job);

  private:
    struct Queued {
        Job job;
        std::chrono::steady_clock::time_point since;
    };
    void work();

    std::size_t capacity_;
    std::chrono::steady_clock::duration wait_limit_;
    Clock now_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Queued> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::sync
