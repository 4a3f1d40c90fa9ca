#include "commands/ocr_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/virtual_clock.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace std::chrono_literals;

TEST(OcrWakeSignalTest, ManyWakeUpsCountAsOne) {
    platform::fake::VirtualClock clock;
    WakeSignal signal;
    for (int n = 0; n < 10; ++n) signal.offer();
    EXPECT_TRUE(signal.wait_for(clock, 60s));  // at once: no virtual time passes

    // The next wait runs its full time.
    std::thread waiter([&] { EXPECT_FALSE(signal.wait_for(clock, 60s)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(60s);
    waiter.join();

    std::thread woken([&] { EXPECT_TRUE(signal.wait_for(clock, 60s)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    signal.offer();
    woken.join();
}

TEST(OcrWakeSignalTest, TheSlotIsFilledOnceByTheQueueStart) {
    testing::Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));  // start-up starts the queue
    auto again = create_ocr_wake_signal(desk.app());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "OCR worker already started");

    WakeSignal& first = desk.app().process_wide().ocr_wake;
    wake_ocr_queue(desk.app());
    EXPECT_TRUE(first.try_take());
    EXPECT_FALSE(first.try_take());
}

TEST(OcrWakeSignalTest, WakingAQueueThatNeverStartedDoesNothing) {
    platform::fake::FakeWorld world;
    App app(world.platform(), {"quorvel"}, {});
    wake_ocr_queue(app);
    auto signal = create_ocr_wake_signal(app);
    ASSERT_TRUE(signal);
    EXPECT_FALSE((*signal)->try_take());
}

}  // namespace
}  // namespace quorvel::desktop::commands
