#pragma once
// The fast feed of items just copied on the account's other devices: the "recent" request of the
// sync function, the events committed within the last five minutes of the service's clock kept
// pending until the sync pass handles them, newest first, the gaps left by a full page filled in
// the background, and the outcome markers of events the pass decides not to apply. Runs only in a
// sync pass, under the CloudRuntime lock.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "platform/api/clock.hpp"

namespace quorvel::desktop::cloud {

struct CloudRuntime;

namespace recent_text {
inline constexpr std::string_view old_protocol = "云端需要更新最近消息协议";
inline constexpr std::string_view bad_list = "最近消息列表无效";
inline constexpr std::string_view bad_cursor = "最近消息游标无效";
inline constexpr std::string_view bad_id = "最近消息标识无效";
inline constexpr std::string_view bad_head = "最近消息 head 无效";
inline constexpr std::string_view bad_before = "最近消息 before 无效";
inline constexpr std::string_view bad_gap_before = "补拉游标无效";
inline constexpr std::string_view gap_stuck = "补拉游标未推进";
inline constexpr std::string_view bad_event = "事件无效";
inline constexpr std::string_view bad_event_cursor = "游标无效";
}  // namespace recent_text

namespace event_outcome {
inline constexpr std::string_view deleted = "deleted";
inline constexpr std::string_view expired_window = "skipped:expired-window";
inline constexpr std::string_view over_live_limit = "skipped:automatic-limit-5MiB";
}  // namespace event_outcome

inline constexpr double live_window_ms = 300'000;
inline constexpr std::size_t recent_page_events = 20;

struct RecentMessages {
    std::string scope;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> backfill_ranges;  // (after, before), oldest first
    std::optional<platform::Clock::Duration> received_at;                 // monotonic, at the last reply
    std::uint64_t head = 0;
    double floor = 0;                            // server milliseconds below which nothing is live; 0: unset
    double server_now = 0;                       // the service's clock in the last reply
    std::map<std::uint64_t, JsonValue> pending;  // cursor → event, live and not handled yet
    // Event id → the content parts downloaded so far, in part order (filled by the receiving step).
    std::map<std::string, std::vector<std::string>> content_cache;
    std::uint64_t fetch_count = 0;
};

// The events the pass is handed this time: the newest pending one, and every fourth fetch the
// oldest one too. `fresh` starts the state again for the scope.
Result<std::vector<JsonValue>> fetch_recent_messages(CloudRuntime& runtime, std::string_view scope,
                                                     bool fresh);

// Reads one reply into the state (clock, pending events, expiry); the number of events it held.
Result<std::size_t> parse_recent_events_response(RecentMessages& recent, const JsonValue& reply,
                                                 platform::Clock::Duration now);

void reset_recent_messages(RecentMessages& recent, std::string_view scope);

// Whether the event's "committedAt" lies within the live window of the service's clock as last
// read and advanced by the monotonic clock since.
bool is_live_event(const RecentMessages& recent, const JsonValue& event, platform::Clock::Duration now);

void forget_recent_event(RecentMessages& recent, const JsonValue& event);

// Marks the event handled with `outcome`, raises the cursor to it and forgets it.
Status record_event_outcome(CloudRuntime& runtime, const AppState& app, std::string_view scope,
                            const JsonValue& event, std::string_view outcome);

// (the metadata backfill flag, the cursor or 0)
std::pair<bool, std::uint64_t> event_cursor_of(const JsonValue& event);

// Events of the feed before backfill events, each group newest cursor first; stable.
void sort_pulled_events(std::vector<JsonValue>& events);

}  // namespace quorvel::desktop::cloud
