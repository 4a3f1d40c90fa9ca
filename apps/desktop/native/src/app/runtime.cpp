#include "app/runtime.hpp"

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::desktop {

struct AsyncRuntime::Pools {
    Pools(std::size_t workers, std::size_t max_blocking)
        : tasks(workers), blocking_guard(asio::make_work_guard(blocking)), max_blocking(max_blocking) {}

    asio::thread_pool tasks;
    asio::io_context blocking;
    asio::executor_work_guard<asio::io_context::executor_type> blocking_guard;
    const std::size_t max_blocking;

    std::mutex mutex;
    std::vector<std::thread> blocking_threads;
    std::size_t outstanding = 0;  // jobs queued or running
    bool stopped = false;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t max_blocking)
    : pools_(std::make_unique<Pools>(workers, max_blocking)) {}

AsyncRuntime::~AsyncRuntime() {
    stop();
}

asio::any_io_executor AsyncRuntime::executor() const {
    return pools_->tasks.get_executor();
}

void AsyncRuntime::post_blocking(std::function<void()> job) {
    Pools& p = *pools_;
    {
        std::lock_guard lock(p.mutex);
        ++p.outstanding;
        // One more thread while jobs outnumber threads, so that below the cap no job waits behind
        // another (jobs that wait for each other all get a thread); at the cap, jobs queue.
        if (!p.stopped && p.outstanding > p.blocking_threads.size() &&
            p.blocking_threads.size() < p.max_blocking) {
            p.blocking_threads.emplace_back([&p] { p.blocking.run(); });
        }
    }
    asio::post(p.blocking, [&p, job = std::move(job)] {
        try {
            job();
        } catch (...) {
        }
        std::lock_guard lock(p.mutex);
        --p.outstanding;
    });
}

void AsyncRuntime::stop() {
    Pools& p = *pools_;
    // Tasks first: a task waiting for a blocking job keeps the task pool busy until the job ends,
    // and the blocking pool is still running then.
    p.tasks.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(p.mutex);
        if (p.stopped) return;
        p.stopped = true;
        threads.swap(p.blocking_threads);
    }
    p.blocking_guard.reset();
    for (auto& t : threads) t.join();
}

std::size_t AsyncRuntime::blocking_threads() const {
    std::lock_guard lock(pools_->mutex);
    return pools_->blocking_threads.size();
}

}  // namespace quorvel::desktop
