/*
 * Tests the in-memory part of the recent feed: reading replies, the live window, forgetting,
 * resetting and sorting. No runtime, store or network is involved; the tests build replies as JSON
 * and pass the monotonic time as a plain argument, so they move time without waiting. Most go
 * through parse_recent_events_response and then look at the state's fields directly.
 */
#include "cloud/recent/recent_messages.hpp"

#include <gtest/gtest.h>

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using Duration = platform::Clock::Duration;

// Whole milliseconds of this size are exact in a double, so the tests can probe the window's ends
// with a difference of 1.
constexpr double server_now = 1'800'000'000'000;
constexpr const char* uuid = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// The cursor is text, as the parser demands; the tests that need a numeric or missing cursor build
// their JSON by hand.
JsonValue event_at(std::string cursor, double committed_at, std::string id = uuid) {
    return JsonValue{{"id", std::move(id)}, {"cursor", std::move(cursor)}, {"committedAt", committed_at}};
}

// The parser does not read "head"; only fetch_recent_messages does.
JsonValue reply_of(JsonValue events, double now = server_now) {
    return JsonValue{{"serverNow", now}, {"events", std::move(events)}, {"head", "0"}};
}

// The text is 36 characters and a terminator, which fills the buffer exactly. `n` is padded to
// twelve digits, so 1 ends in 000000000001.
std::string uuid_n(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

TEST(RecentMessages, TheLiveWindowHasBothEndsIncludedAndNeverOpensBelowItsFloor) {
    RecentMessages recent;
    reset_recent_messages(recent, "scope");
    const Duration at = 5s;
    // Events 2 and 3 lie exactly on the ends of the window, 1 and 4 one millisecond outside, and 5
    // has no "committedAt". Only 2 and 3 may become pending.
    JsonValue events = JsonValue::array({
        event_at("1", server_now - live_window_ms - 1, uuid_n(1)),
        event_at("2", server_now - live_window_ms, uuid_n(2)),
        event_at("3", server_now, uuid_n(3)),
        event_at("4", server_now + 1, uuid_n(4)),
        JsonValue{{"id", uuid_n(5)}, {"cursor", "5"}},
    });
    auto count = parse_recent_events_response(recent, reply_of(events), at);
    ASSERT_TRUE(count) << count.error().message;
    // All five count, including the three that were not kept.
    EXPECT_EQ(*count, 5u);
    std::vector<std::uint64_t> pending;
    for (const auto& [cursor, event] : recent.pending) pending.push_back(cursor);
    EXPECT_EQ(pending, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(recent.floor, server_now - live_window_ms);

    // Time passes here: the window moves with the monotonic clock, fractions kept.
    EXPECT_TRUE(is_live_event(recent, event_at("4", server_now + 1), at + 1ms));
    // One millisecond later the lower end has moved past event 2, which lay exactly on it.
    EXPECT_FALSE(is_live_event(recent, event_at("2", server_now - live_window_ms), at + 1ms));

    // The service's clock went back: the floor of the first reply still holds.
    ASSERT_TRUE(parse_recent_events_response(recent, reply_of(JsonValue::array(), server_now - 60'000), at));
    // With the clock 60,000 ms back, the window alone would reach down to 360,000 ms before
    // `server_now` and admit this event at 300,010; the floor at 300,000 shuts it out.
    EXPECT_FALSE(is_live_event(recent, event_at("9", server_now - live_window_ms - 10), at));
    // What lies ahead of the service's clock now is dropped; the floor keeps the rest.
    ASSERT_EQ(recent.pending.size(), 1u);
    // Event 3 now lies 60,000 ms in the future and is gone; event 2 sits exactly on the floor and
    // stays.
    EXPECT_EQ(recent.pending.begin()->first, 2u);
}

TEST(RecentMessages, AReplyIsRefusedWithTheTextOfItsFirstFault) {
    struct Case {
        const char* name;
        JsonValue reply;
        std::string text;
    };
    // The cases follow the parser's order of checks: clock, list, cursor, then id. Several events
    // carry no "committedAt", which shows that cursor and id are checked before liveness.
    // 18446744073709551616 is 2 to the power of 64, one more than the cursor type holds.
    const std::vector<Case> cases{
        {"no serverNow", JsonValue{{"events", JsonValue::array()}}, "云端需要更新最近消息协议"},
        {"serverNow as text", JsonValue{{"serverNow", "1"}, {"events", JsonValue::array()}},
         "云端需要更新最近消息协议"},
        {"no events", JsonValue{{"serverNow", server_now}}, "最近消息列表无效"},
        {"cursor as number", reply_of(JsonValue::array({{{"id", uuid}, {"cursor", 5}}})), "最近消息游标无效"},
        {"negative cursor", reply_of(JsonValue::array({event_at("-5", server_now)})),
         "invalid digit found in string"},
        {"empty cursor", reply_of(JsonValue::array({event_at("", server_now)})),
         "cannot parse integer from empty string"},
        {"cursor too large", reply_of(JsonValue::array({event_at("18446744073709551616", server_now)})),
         "number too large to fit in target type"},
        {"id missing", reply_of(JsonValue::array({{{"cursor", "1"}}})), "最近消息标识无效"},
        {"id not a UUID", reply_of(JsonValue::array({event_at("1", server_now, "not-a-uuid")})),
         "invalid UUID length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, because a refused reply can still leave its clock and floor
        // behind.
        RecentMessages recent;
        auto parsed = parse_recent_events_response(recent, c.reply, 0s);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.text);
    }
}

TEST(RecentMessages, TheFirstCopyOfACursorStaysAndForgettingDropsItsContent) {
    RecentMessages recent;
    JsonValue first = event_at("7", server_now, uuid_n(1));
    JsonValue second = event_at("7", server_now, uuid_n(2));
    ASSERT_TRUE(parse_recent_events_response(recent, reply_of(JsonValue::array({first, second})), 0s));
    ASSERT_EQ(recent.pending.size(), 1u);
    // Both events are live and share cursor 7, so the second finds the place taken and is dropped
    // without an error.
    EXPECT_EQ(recent.pending.at(7)["id"], uuid_n(1));
    recent.content_cache[uuid_n(1)] = {"part"};
    // `first` is the test's own copy, so it stays readable while the pending one is erased.
    forget_recent_event(recent, first);
    EXPECT_TRUE(recent.pending.empty());
    EXPECT_TRUE(recent.content_cache.empty());
    forget_recent_event(recent, JsonValue{{"cursor", 7}});  // nothing to read: nothing happens
}

TEST(RecentMessages, ARestartKeepsTheCacheForTheSameScopeOnly) {
    RecentMessages recent;
    reset_recent_messages(recent, "a");
    recent.head = 40;
    recent.floor = 5;
    recent.fetch_count = 3;
    recent.content_cache["x"] = {"p"};
    recent.backfill_ranges.emplace_back(1, 2);
    reset_recent_messages(recent, "a");
    EXPECT_EQ(recent.head, 0u);
    EXPECT_EQ(recent.floor, 0);
    EXPECT_TRUE(recent.backfill_ranges.empty());
    // The count goes on across a restart in the same scope, so the rhythm of every fourth fetch is
    // not disturbed.
    EXPECT_EQ(recent.fetch_count, 3u);
    EXPECT_EQ(recent.content_cache.size(), 1u);
    reset_recent_messages(recent, "b");
    // Another scope starts from a new state, so neither the count nor the downloaded content
    // carries over.
    EXPECT_EQ(recent.fetch_count, 0u);
    EXPECT_TRUE(recent.content_cache.empty());
    EXPECT_EQ(recent.scope, "b");
}

TEST(RecentMessages, PulledEventsSortFeedFirstThenByNumericCursorNewestFirst) {
    std::vector<JsonValue> events{
        {{"cursor", "5"}},  {{"cursor", "9"}, {"_metadataBackfill", true}},
        {{"cursor", "7"}},  {{"cursor", "x"}},
        {{"cursor", "10"}}, {{"cursor", "+2"}},
    };
    // The feed's cursors read as 10, 7, 5, 2 and, for the unreadable "x", 0. Cursor 9 would come
    // second by number but goes last, as it is marked as backfill.
    sort_pulled_events(events);
    std::vector<std::string> order;
    for (const JsonValue& event : events) order.push_back(event["cursor"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"10", "7", "5", "+2", "x", "9"}));
    EXPECT_EQ(event_cursor_of(JsonValue{{"cursor", "+42"}}), std::pair(false, std::uint64_t{42}));
    // The flag is text here, not a boolean, so it does not count, and the absent cursor gives 0.
    EXPECT_EQ(event_cursor_of(JsonValue{{"_metadataBackfill", "true"}}), std::pair(false, std::uint64_t{0}));
}

}  // namespace
}  // namespace quorvel::desktop::cloud
