// The recognition queue: its worker's cycle on a scripted port (batches, failures and their
// bookings, the waits), and the running program's queue on the fake engine with its real store
// (texts stored and announced, retries on the virtual clock, an image deleted before its turn).
#include "ocr/ocr_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "ocr/ocr_test_support.hpp"

namespace quorvel::desktop::ocr {
namespace {

using namespace std::chrono_literals;
using commands::test_support::item_id;
using Booking = OcrQueuePort::Booking;
using Log = std::vector<std::string>;

// Answers the worker from a script and writes down what it was asked; the process ends once the
// script's last answer has been used and the worker asks again.
class ScriptedPort final : public OcrQueuePort {
  public:
    std::deque<std::optional<std::vector<std::string>>> answers;
    std::set<std::string> failing;
    Booking booking = Booking::booked;
    OcrWakeReceiver::Woken woken = OcrWakeReceiver::Woken::wake_up;
    Log log;

    std::optional<std::vector<std::string>> candidates() override {
        auto answer = std::move(answers.front());
        answers.pop_front();
        log.push_back(answer ? "ask " + std::to_string(answer->size()) : "ask failed");
        return answer;
    }
    bool recognize(const std::string& id) override {
        log.push_back("recognize " + id);
        return !failing.contains(id);
    }
    Booking book_retry(const std::string& id) override {
        log.push_back("book " + id);
        return booking;
    }
    void pause(std::chrono::milliseconds duration) override {
        log.push_back("pause " + std::to_string(duration.count()));
    }
    OcrWakeReceiver::Woken wait(std::chrono::seconds limit) override {
        log.push_back("wait " + std::to_string(limit.count()));
        return woken;
    }
    bool ended() override { return answers.empty(); }
};

std::vector<std::string> ids(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int n = 0; n < count; ++n) out.push_back(prefix + std::to_string(n));
    return out;
}

void expect_recognised(Log& log, const std::vector<std::string>& batch) {
    for (const std::string& id : batch) log.insert(log.end(), {"recognize " + id, "pause 100"});
}

TEST(OcrQueueWorkerTest, BatchesFollowEachOtherAtOnceAndAnEmptyAnswerWaits) {
    ScriptedPort port;
    port.answers = {ids("a", 8),  ids("b", 8),
                    ids("c", 4),  std::vector<std::string>{},
                    std::nullopt, std::vector<std::string>{}};
    ocr_backfill_worker(port);
    Log expected{"ask 8"};
    expect_recognised(expected, ids("a", 8));
    expected.push_back("ask 8");
    expect_recognised(expected, ids("b", 8));
    expected.push_back("ask 4");
    expect_recognised(expected, ids("c", 4));
    expected.insert(expected.end(), {"ask 0", "wait 60", "ask failed", "wait 60", "ask 0", "wait 60"});
    EXPECT_EQ(port.log, expected);
}

TEST(OcrQueueWorkerTest, FailuresAreBookedAndOnlyAnUnbookedOneMakesTheWorkerWait) {
    struct Case {
        std::string_view id;
        Booking booking;
        Log log;
    };
    const Case cases[] = {
        {"booked: the next question at once",
         Booking::booked,
         {"ask 2", "recognize x", "book x", "pause 100", "recognize y", "pause 100", "ask 1", "recognize z",
          "book z", "pause 100", "ask 0", "wait 60"}},
        {"the lock unusable: nothing booked, on at once",
         Booking::skipped,
         {"ask 2", "recognize x", "book x", "pause 100", "recognize y", "pause 100", "ask 1", "recognize z",
          "book z", "pause 100", "ask 0", "wait 60"}},
        // A store that cannot book would offer the same images again at once, for ever.
        {"the booking failed: a second's pause, then the full wait",
         Booking::failed,
         {"ask 2", "recognize x", "book x", "pause 1000", "pause 100", "recognize y", "pause 100", "wait 60",
          "ask 1", "recognize z", "book z", "pause 1000", "pause 100", "wait 60", "ask 0", "wait 60"}},
    };
    for (const Case& c : cases) {
        ScriptedPort port;
        port.answers = {std::vector<std::string>{"x", "y"}, std::vector<std::string>{"z"},
                        std::vector<std::string>{}};
        port.failing = {"x", "z"};
        port.booking = c.booking;
        ocr_backfill_worker(port);
        EXPECT_EQ(port.log, c.log) << c.id;
    }
}

TEST(OcrQueueWorkerTest, AClosedSignalEndsTheWorker) {
    ScriptedPort port;
    port.answers = {std::vector<std::string>{}, std::vector<std::string>{}};
    port.woken = OcrWakeReceiver::Woken::closed;
    ocr_backfill_worker(port);
    EXPECT_EQ(port.log, (Log{"ask 0", "wait 60"}));
}

// The running program's queue.
class OcrQueueTest : public test_support::OcrTest {
  protected:
    std::int64_t retry_attempts(int n) {
        return query_int("SELECT coalesce(max(attempts), 0) FROM ocr_retries WHERE item_id = '" + item_id(n) +
                         "'");
    }
    void wake() { wake_ocr_queue(desk.app()); }
};

TEST_F(OcrQueueTest, EveryImageGetsItsTextNewestFirstAndEachIsAnnounced) {
    engine().set_lines({{"Invoice  42", {}}, {"paid", {}}});
    for (int n = 1; n <= 20; ++n) add_image(n, 1000 * n);  // image 1 is the newest
    add_item({.id = item_id(30), .text = "a text is no candidate"});
    desk.world().clock.clear_sleeps();
    desk.world().clock.set_auto_advance(true);
    auto pauses = [&] {
        std::size_t count = 0;
        for (auto sleep : desk.world().clock.sleeps()) count += sleep == 100ms;
        return count;
    };
    wake();
    // The pause after an image begins once its event is out, so the last one is waited for too.
    ASSERT_TRUE(eventually([&] { return desk.world().shell.count("ocr_changed") == 20 && pauses() >= 20; }));
    desk.world().clock.set_auto_advance(false);

    for (int n = 1; n <= 20; ++n) EXPECT_EQ(text_of(n), "Invoice 42 paid") << n;
    EXPECT_EQ(engine().recognised().size(), 20u);
    // One after the other, newest first, a pause after each.
    const auto events = payloads("ocr_changed");
    ASSERT_EQ(events.size(), 20u);
    for (int n = 1; n <= 20; ++n) {
        const auto payload = nlohmann::json::parse(events[static_cast<std::size_t>(n - 1)]);
        EXPECT_EQ(payload["id"], item_id(n));
        EXPECT_EQ(payload["title"], "Invoice 42 paid");
    }
    EXPECT_TRUE(events[0].starts_with(R"({"id":")" + item_id(1) + R"(","recognizedAt":)")) << events[0];
    EXPECT_GE(pauses(), 20u);
    EXPECT_EQ(query_int("SELECT count(*) FROM ocr_retries"), 0);
}

TEST_F(OcrQueueTest, AnImageThatAlwaysFailsIsTriedThreeTimesOnTheRetrySchedule) {
    engine().failures().fail("recognize");
    add_image(1, 1000);
    desk.world().clock.set_auto_advance(true);
    wake();
    ASSERT_TRUE(eventually([&] { return retry_attempts(1) == 3; }));
    const std::int64_t third = engine().recognitions().back().at_ms;
    // Hours later: no fourth attempt under this engine version.
    ASSERT_TRUE(eventually([&] { return desk.world().clock.now_ms() > third + 3'600'000; }));
    desk.world().clock.set_auto_advance(false);

    const auto tries = engine().recognitions();
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_GE(tries[1].at_ms - tries[0].at_ms, 60'000);
    EXPECT_GE(tries[2].at_ms - tries[1].at_ms, 300'000);
    EXPECT_EQ(retry_attempts(1), 3);
    EXPECT_EQ(desk.world().shell.count("ocr_changed"), 0u);
}

TEST_F(OcrQueueTest, AnImageDeletedBeforeItsTurnIsLeftWithoutARetry) {
    engine().set_lines({{"kept", {}}});
    add_image(1, 1000);
    add_image(2, 2000);
    add_image(3, 3000);
    // Held, the engine waits on the clock, which stands still until the image is deleted.
    engine().hold();
    wake();
    ASSERT_TRUE(engine().wait_for_running(1));
    // The store is free while the engine runs: the page deletes the next image meanwhile.
    EXPECT_EQ(desktop::testing::json_of(desk.call("delete_item", R"({"id":")" + item_id(2) + R"("})")),
              "null");
    engine().release();
    desk.world().clock.set_auto_advance(true);
    desk.world().clock.advance(1s);  // the pause after the first image, if it has begun
    ASSERT_TRUE(eventually([&] { return text_of(3) == "kept"; }));
    desk.world().clock.set_auto_advance(false);

    EXPECT_EQ(text_of(1), "kept");
    EXPECT_EQ(engine().recognised().size(), 2u);
    EXPECT_EQ(retry_attempts(2), 0);
    EXPECT_EQ(query_int("SELECT count(*) FROM item_ocr WHERE item_id = '" + item_id(2) + "'"), 0);
}

TEST_F(OcrQueueTest, TheQueueStartsOnceOnItsOwnThread) {
    auto again = start_ocr_queue(desk.app(), desk.state());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "OCR worker already started");
    std::size_t queues = 0;
    for (const auto& started : desk.world().threads.started()) queues += started.name == "image-ocr-queue";
    EXPECT_EQ(queues, 1u);
}

TEST(OcrQueueStartTest, WakingAQueueThatNeverStartedDoesNothing) {
    platform::fake::FakeWorld world;
    App app(world.platform(), {"quorvel"}, {});
    wake_ocr_queue(app);
    EXPECT_EQ(app.process_wide().ocr_wake.offered(), 0u);
    auto receiver = create_ocr_wake_signal(app.process_wide().ocr_wake);
    ASSERT_TRUE(receiver);
    EXPECT_FALSE(receiver->take());
}

}  // namespace
}  // namespace quorvel::desktop::ocr
