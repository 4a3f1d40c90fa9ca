/*
 * Drives the signal on a virtual clock through its outcomes: wake-up, timeout and closed. The
 * first test stays on one thread, the second wakes a sleeping receiver from another, and the third
 * destroys the slot before waiting.
 */
#include "ocr/ocr_wake.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/virtual_clock.hpp"

namespace quorvel::desktop::ocr {
namespace {

using namespace std::chrono_literals;
using Woken = OcrWakeReceiver::Woken;

TEST(OcrWakeTest, WakeUpsBeforeTheWaitCountAsOne) {
    platform::fake::VirtualClock clock;
    // No other thread could end a wait in this test, so the expected timeouts rest on the clock
    // advancing by itself.
    clock.set_auto_advance(true);
    OcrWakeSlot slot;
    wake_ocr_queue(slot);  // no signal yet: nothing happens

    auto receiver = create_ocr_wake_signal(slot);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->wait(clock, 60s), Woken::timeout);  // the early wake-up was not kept

    for (int n = 0; n < 10; ++n) wake_ocr_queue(slot);
    EXPECT_EQ(receiver->wait(clock, 60s), Woken::wake_up);
    EXPECT_EQ(receiver->wait(clock, 60s), Woken::timeout);

    // A second signal is refused and the first keeps working.
    auto second = create_ocr_wake_signal(slot);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "OCR worker already started");
    wake_ocr_queue(slot);
    EXPECT_TRUE(receiver->take());
    EXPECT_FALSE(receiver->take());
}

TEST(OcrWakeTest, AWakeUpFromAnotherThreadEndsAWait) {
    platform::fake::VirtualClock clock;
    OcrWakeSlot slot;
    auto receiver = create_ocr_wake_signal(slot);
    ASSERT_TRUE(receiver);
    std::thread waker([&] {
        // Holds the wake-up back until the receiver sleeps; otherwise it could already be pending
        // and the wait would return without sleeping.
        clock.wait_for_sleepers(1);
        wake_ocr_queue(slot);
    });
    EXPECT_EQ(receiver->wait(clock, 60s), Woken::wake_up);  // virtual time never moves here
    waker.join();
}

TEST(OcrWakeTest, TheSendersEndClosesTheSignal) {
    platform::fake::VirtualClock clock;
    std::optional<OcrWakeReceiver> receiver;
    {
        OcrWakeSlot slot;
        // The receiver is moved out of the block and keeps its share of the channel, which
        // therefore outlives the slot.
        receiver.emplace(std::move(*create_ocr_wake_signal(slot)));
    }
    // The sender's end is noticed before any sleep, so the clock need not move.
    EXPECT_EQ(receiver->wait(clock, 60s), Woken::closed);
}

}  // namespace
}  // namespace quorvel::desktop::ocr
