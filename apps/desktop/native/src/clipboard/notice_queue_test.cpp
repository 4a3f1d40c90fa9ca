/*
 * Checks the queue's limit, order, closing and timeout on a virtual clock, with both sides used
 * from the test's own thread.
 */
#include "clipboard/notice_queue.hpp"

#include <gtest/gtest.h>

#include "platform/fake/virtual_clock.hpp"

namespace quorvel::desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using Kind = ReceivedNotice::Kind;

TEST(NoticeQueueTest, HoldsSixtyFourNoticesAndRefusesTheNextWithoutWaiting) {
    platform::fake::VirtualClock clock;
    auto [sender, receiver] = make_notice_queue();
    for (platform::ClipboardSequence n = 1; n <= 64; ++n) EXPECT_TRUE(sender.offer(n));
    EXPECT_FALSE(sender.offer(65));

    auto first = receiver.receive(clock, clock.monotonic_now() + 60s);
    EXPECT_EQ(first.kind, Kind::notice);
    EXPECT_EQ(first.sequence, 1u);
    // Taking 1 left 63 notices, so 66 fits and the queue holds 2 to 64 and then 66.
    EXPECT_TRUE(sender.offer(66));  // room again

    // Queued notices are still handed out after the sender closed, then the queue is closed.
    sender.close();
    EXPECT_FALSE(sender.offer(67));
    platform::ClipboardSequence last = 0;
    // The 64th receive yields 66. Had a notice been lost, it would report closed with sequence 0
    // instead.
    for (int n = 0; n < 64; ++n) last = receiver.receive(clock, std::nullopt).sequence;
    EXPECT_EQ(last, 66u);
    EXPECT_EQ(receiver.receive(clock, std::nullopt).kind, Kind::closed);
}

TEST(NoticeQueueTest, TimesOutOnTheClockAndRefusesOnceTheReceiverIsGone) {
    platform::fake::VirtualClock clock;
    clock.set_auto_advance(true);
    auto [sender, receiver] = make_notice_queue(2);
    EXPECT_EQ(receiver.receive(clock, clock.monotonic_now() + 60s).kind, Kind::timeout);
    EXPECT_GE(clock.monotonic_now(), 60s);

    { NoticeReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.offer(1));
}

}  // namespace
}  // namespace quorvel::desktop::clipboard
