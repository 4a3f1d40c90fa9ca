/*
 * Runs AsyncRuntime on real threads and checks how blocking jobs return their values and how the
 * pool grows. Values come back through a promise that a spawned coroutine fulfils. Pool growth is
 * checked by holding jobs inside a latch or a condition variable, so thread counts follow from the
 * posting rule and not from timing.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>

namespace quorvel::desktop {
namespace {

// A coroutine's parameters live in its frame; a lambda's captures would not.
template <class T>
asio::awaitable<void> settle(std::function<asio::awaitable<T>()> task, std::promise<T>* done) {
    auto running = task();
    // A task that throws never gets here, and spawn drops the exception, so await_task would wait
    // forever. The tasks must report failure in their value.
    done->set_value(co_await std::move(running));
}

// Runs one task and waits for its value.
template <class T>
T await_task(AsyncRuntime& runtime, std::function<asio::awaitable<T>()> task) {
    std::promise<T> done;
    runtime.spawn(settle<T>(std::move(task), &done));
    // `done` lives in this frame and settle holds a plain pointer to it, so the function may not
    // return before the value arrives.
    return done.get_future().get();
}

TEST(RuntimeTest, BlockingJobGivesItsValueOrNothingWhenItThrows) {
    AsyncRuntime runtime;
    auto value = await_task<std::optional<int>>(runtime, [&]() -> asio::awaitable<std::optional<int>> {
        auto running = runtime.run_blocking<int>([] { return 41 + 1; });
        co_return co_await std::move(running);
    });
    EXPECT_EQ(value, 42);
    auto lost = await_task<std::optional<int>>(runtime, [&]() -> asio::awaitable<std::optional<int>> {
        // The return type must be spelled out: a lambda that only throws would be deduced as void,
        // which cannot fill an optional<int>.
        auto running = runtime.run_blocking<int>([]() -> int { throw std::runtime_error("boom"); });
        co_return co_await std::move(running);
    });
    EXPECT_EQ(lost, std::nullopt);
}

// Jobs that wait for each other all finish: the pool grows while every thread is busy.
TEST(RuntimeTest, BlockingPoolGrowsForJobsThatWaitForEachOther) {
    AsyncRuntime runtime(2, 64);
    constexpr int jobs = 12;
    std::latch all_running(jobs);
    std::promise<void> done;
    std::atomic<int> finished = 0;
    for (int i = 0; i < jobs; ++i) {
        runtime.post_blocking([&] {
            // No job passes before the twelfth arrives. The n-th post therefore finds n jobs
            // outstanding and n - 1 threads, and starts one more.
            all_running.arrive_and_wait();
            if (++finished == jobs) done.set_value();
        });
    }
    done.get_future().wait();
    EXPECT_GE(runtime.blocking_threads(), std::size_t(jobs));
}

// At the cap, further jobs wait in the queue for a free thread instead of getting one.
TEST(RuntimeTest, BlockingPoolStopsGrowingAtItsCapAndQueuesTheRest) {
    constexpr std::size_t cap = 3;
    constexpr int jobs = 8;
    AsyncRuntime runtime(1, cap);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most_running = 0;
    int finished = 0;
    bool open = false;
    for (int i = 0; i < jobs; ++i) {
        runtime.post_blocking([&] {
            std::unique_lock lock(mutex);
            most_running = std::max(most_running, ++running);
            changed.notify_all();
            // The wait gives up the mutex but keeps the pool thread, so three waiting jobs fill
            // the cap and five stay queued.
            changed.wait(lock, [&] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == int(cap); });
    }
    EXPECT_EQ(runtime.blocking_threads(), cap);
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == jobs; });
    EXPECT_EQ(most_running, int(cap));
    EXPECT_EQ(runtime.blocking_threads(), cap);
}

}  // namespace
}  // namespace quorvel::desktop
