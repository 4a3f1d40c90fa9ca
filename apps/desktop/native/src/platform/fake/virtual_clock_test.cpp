/*
 * Checks that blocked threads end exactly at their virtual deadline, with a real second thread
 * doing the blocking while the test moves the time.
 */
#include "platform/fake/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::platform::fake {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, SleepsEndWhenTimeIsAdvancedOrTakeNoTimeInAutoAdvance) {
    VirtualClock clock(1'000);
    std::thread sleeper([&] { clock.sleep_for(2s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One millisecond short of the 2 s deadline, so the sleeper must still be counted.
    clock.advance(1999ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1ms);
    sleeper.join();
    EXPECT_EQ(clock.now_ms(), 3'000);

    clock.set_auto_advance(true);
    clock.clear_sleeps();
    for (auto pause : {0ms, 10ms, 25ms}) clock.sleep_for(pause);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{0ms, 10ms, 25ms}));
    // 3000 ms from before plus 0, 10 and 25 ms.
    EXPECT_EQ(clock.now_ms(), 3'035);
}

TEST(VirtualClockTest, TimedWaitEndsAtItsVirtualDeadline) {
    VirtualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        // Each short real wait returns no_timeout, so the thread loops until the virtual deadline.
        while (clock.wait_until(lock, cv, 60s) == std::cv_status::no_timeout) {
        }
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(60s);
    waiter.join();
    EXPECT_EQ(clock.monotonic_now(), Clock::Duration(60s));
}

}  // namespace
}  // namespace quorvel::platform::fake
