/*
 * Both tests hold the queue's single worker inside job 0, so that later jobs stay queued while the
 * test changes what decides their fate, then release it and compare the recorded fates. Each job
 * writes its outcome into Fates under its number, from whichever thread calls it back. Fates
 * outlives the queue, because the jobs refer to it and the queue's destructor can still expire
 * some.
 */
#include "work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace quorvel::sync {
namespace {

using namespace std::chrono_literals;
using Expiry = WorkQueue::Expiry;

// What became of each job, by its number: -1 while open, else 100 for a run or 0 + its Expiry.
struct Fates {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> fate;
    explicit Fates(std::size_t count) : fate(count, -1) {}
    void set(std::size_t n, int value) {
        {
            std::lock_guard lock(mutex);
            fate[n] = value;
        }
        changed.notify_all();
    }
    // Waits, with a generous limit, until every job has a fate.
    std::vector<int> settled() {
        std::unique_lock lock(mutex);
        // After a timeout the open jobs are returned as -1, and the comparison then shows which
        // they are.
        changed.wait_for(lock, 60s, [&] { return std::find(fate.begin(), fate.end(), -1) == fate.end(); });
        return fate;
    }
};

constexpr int ran = 100;

WorkQueue::Job job(Fates& fates, std::size_t n, std::function<bool()> wanted = {},
                   std::function<void()> work = {}) {
    return {[&fates, n, work] {
                if (work) work();
                fates.set(n, ran);
            },
            [&fates, n](Expiry expiry) { fates.set(n, static_cast<int>(expiry)); }, std::move(wanted)};
}

TEST(WorkQueueTest, RefusesPastItsCapacityAndSkipsRequestersThatLeft) {
    Fates fates(6);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch started(1);
    {
        WorkQueue queue(1, 2, 1h);
        // The one worker is held, so what follows waits.
        queue.push(job(fates, 0, {}, [&] {
            started.count_down();
            released.wait();
        }));
        // Once job 0 runs it no longer counts towards the capacity of 2, so jobs 1 and 2 fill the
        // queue.
        started.wait();
        std::atomic<bool> third_waits{true};
        queue.push(job(fates, 1));
        queue.push(job(fates, 2, [&] { return third_waits.load(); }));
        queue.push(job(fates, 3));  // full
        // Full again, but one requester has gone: its place is taken.
        third_waits = false;
        // Job 2 is taken out as gone and 4 takes its place; 5 then finds 1 and 4 both still
        // wanted.
        queue.push(job(fates, 4));
        queue.push(job(fates, 5));  // full
        release.set_value();
        auto fate = fates.settled();
        EXPECT_EQ(fate,
                  (std::vector<int>{ran, ran, static_cast<int>(Expiry::gone), static_cast<int>(Expiry::full),
                                    ran, static_cast<int>(Expiry::full)}));
    }
}

TEST(WorkQueueTest, ExpiresAJobThatWaitedPastTheLimit) {
    Fates fates(2);
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch started(1);
    {
        WorkQueue queue(1, 8, 1h, [&] { return now.load(); });
        queue.push(job(fates, 0, {}, [&] {
            started.count_down();
            released.wait();
        }));
        started.wait();
        queue.push(job(fates, 1));
        // Moved before the release: job 1 was queued at 0 h and is taken at 2 h, over the limit of
        // 1 h, while job 0 had its wait checked before the clock moved.
        now = now.load() + 2h;
        release.set_value();
        EXPECT_EQ(fates.settled(), (std::vector<int>{ran, static_cast<int>(Expiry::late)}));
    }
}

}  // namespace
}  // namespace quorvel::sync
