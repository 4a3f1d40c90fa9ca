/*
 * Checks the start of the recognition queue against the wake signal it creates: the signal can be
 * made once, and a wake reaches the receiver only if the signal exists by then.
 */
#include "commands/ocr_queue.hpp"

#include <gtest/gtest.h>

#include "testing/desktop.hpp"

namespace quorvel::desktop::commands {
namespace {

TEST(OcrQueueStartTest, TheSignalIsMadeOnceByTheQueueStart) {
    testing::Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));  // start-up starts the queue
    auto again = create_ocr_wake_signal(desk.app().process_wide().ocr_wake);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "OCR worker already started");

    auto& receiver = desk.app().process_wide().ocr_wake_receiver;
    ASSERT_TRUE(receiver);
    wake_ocr_queue(desk.app());
    // One wake is good for one take.
    EXPECT_TRUE(receiver->take());
    EXPECT_FALSE(receiver->take());
}

TEST(OcrQueueStartTest, WakingAQueueThatNeverStartedDoesNothing) {
    platform::fake::FakeWorld world;
    App app(world.platform(), {"quorvel"}, {});
    wake_ocr_queue(app);
    auto receiver = create_ocr_wake_signal(app.process_wide().ocr_wake);
    ASSERT_TRUE(receiver);
    // The wake came before the signal was made and is not kept for it.
    EXPECT_FALSE(receiver->take());
}

}  // namespace
}  // namespace quorvel::desktop::commands
