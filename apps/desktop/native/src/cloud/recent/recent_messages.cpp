/*
 * Fetches recent events from the service and decides which of them the caller handles next. Each
 * fetch asks for what follows the known head, and parsing the reply sets the service's clock
 * first, then stores the live events in a map ordered by cursor. A full page leaves a range to be
 * filled by later requests, one per fetch at most. Offered events are copies: the originals stay
 * pending, and are offered again, until their outcome is recorded, they are forgotten, they expire
 * or the state is reset.
 */
#include "cloud/recent/recent_messages.hpp"

#include <algorithm>
#include <chrono>

#include "cloud/cloud_runtime.hpp"
#include "cloud/sync/store_access.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

using Duration = platform::Clock::Duration;

std::unexpected<Error> recent_refused(std::string_view text) {
    return fail(std::string(text));
}

// The service's clock now: its last reading plus the time passed here since, fractions kept.
double server_time_now(const RecentMessages& recent, Duration now) {
    // Before the first reply there is no reading to advance, so the stored value is returned as it
    // stands.
    if (!recent.received_at) return recent.server_now;
    auto elapsed = std::chrono::duration<double, std::milli>(now - *recent.received_at);
    return recent.server_now + elapsed.count();
}

// The lenient reader: a cursor that is missing, not text or not a number becomes nothing, where
// required_cursor fails.
std::optional<std::uint64_t> cursor_member(const JsonValue& event) {
    const std::string* text = string_member(event, "cursor");
    if (!text) return std::nullopt;
    auto cursor = read_cursor_text(*text);
    return cursor ? std::optional(*cursor) : std::nullopt;
}

// An absent member fails with the caller's `missing` text, an unreadable number with the number
// reader's own text.
Result<std::uint64_t> required_cursor(const JsonValue& reply, std::string_view member,
                                      std::string_view missing) {
    const std::string* text = string_member(reply, member);
    if (!text) return recent_refused(missing);
    return read_cursor_text(*text);
}

// Works in two passes on copies. Forgetting erases from `pending`, which would invalidate the
// loop's iterator, and it still reads the event's id after that erase.
void expire(RecentMessages& recent, Duration now) {
    std::vector<JsonValue> stale;
    for (const auto& [cursor, event] : recent.pending)
        if (!is_live_event(recent, event, now)) stale.push_back(event);
    for (const JsonValue& event : stale) forget_recent_event(recent, event);
}

bool holds_id(const std::vector<JsonValue>& events, const JsonValue& event) {
    auto id = event.find("id");
    return std::any_of(events.begin(), events.end(), [&](const JsonValue& other) {
        auto other_id = other.find("id");
        bool both_missing = id == event.end() && other_id == other.end();
        return both_missing || (id != event.end() && other_id != other.end() && *id == *other_id);
    });
}

}  // namespace

// Another scope replaces the whole state. The same scope keeps the downloaded content, the fetch
// count and the last clock reading, so a restart need not download parts again. The zero floor
// lets the next reply set a new one.
void reset_recent_messages(RecentMessages& recent, std::string_view scope) {
    if (recent.scope != scope) recent = RecentMessages{};
    recent.scope = std::string(scope);
    recent.head = 0;
    recent.backfill_ranges.clear();
    recent.floor = 0;
    recent.pending.clear();
}

bool is_live_event(const RecentMessages& recent, const JsonValue& event, Duration now) {
    if (!event.is_object()) return false;
    auto committed = event.find("committedAt");
    if (committed == event.end() || !committed->is_number()) return false;
    const double at = committed->get<double>();
    const double server_now = server_time_now(recent, now);
    // The floor matters when the service's clock steps back: with a floor of 1,799,999,700,000 and
    // a clock now at 1,799,999,940,000, the window alone would open 60,000 ms below the floor.
    const double lower = std::max(recent.floor, server_now - live_window_ms);
    return lower <= at && at <= server_now;
}

// `event` must not refer to the value inside `pending`, because the erase destroys that value
// before the id is read.
void forget_recent_event(RecentMessages& recent, const JsonValue& event) {
    if (auto cursor = cursor_member(event)) recent.pending.erase(*cursor);
    if (const std::string* id = string_member(event, "id")) recent.content_cache.erase(*id);
}

Result<std::size_t> parse_recent_events_response(RecentMessages& recent, const JsonValue& reply,
                                                 Duration now) {
    if (!reply.is_object()) return recent_refused(recent_text::old_protocol);
    auto server_now = reply.find("serverNow");
    if (server_now == reply.end() || !server_now->is_number())
        return recent_refused(recent_text::old_protocol);
    // The clock is set before the events are read, since is_live_event measures against it. A
    // refusal further down keeps this reading and the events already stored; reading the same
    // reply again does no harm, as a cursor is stored once.
    recent.server_now = server_now->get<double>();
    recent.received_at = now;
    // Only the first reply after a reset sets the floor; later replies leave it where it is.
    if (recent.floor == 0) recent.floor = recent.server_now - live_window_ms;

    auto events = reply.find("events");
    if (events == reply.end() || !events->is_array()) return recent_refused(recent_text::bad_list);
    for (const JsonValue& event : *events) {
        const std::string* cursor_text = string_member(event, "cursor");
        if (!cursor_text) return recent_refused(recent_text::bad_cursor);
        QUORVEL_TRY_ASSIGN(std::uint64_t cursor, read_cursor_text(*cursor_text));
        const std::string* id = string_member(event, "id");
        if (!id) return recent_refused(recent_text::bad_id);
        QUORVEL_TRY(read_uuid(*id));
        if (is_live_event(recent, event, now)) recent.pending.try_emplace(cursor, event);
    }
    expire(recent, now);
    // Counts events that were not live too, because the caller compares the number with the page
    // size to learn whether the page was full.
    return events->size();
}

Result<std::vector<JsonValue>> fetch_recent_messages(CloudRuntime& runtime, std::string_view scope,
                                                     bool fresh) {
    RecentMessages& recent = runtime.recent;
    platform::Clock& clock = *runtime.services.clock;
    if (fresh || recent.scope != scope) reset_recent_messages(recent, scope);

    // Kept because the head is overwritten below, while a gap starts at the old one.
    const std::uint64_t old_head = recent.head;
    QUORVEL_TRY_ASSIGN(JsonValue reply,
                       sync_rpc(runtime, "recent", JsonValue{{"after", std::to_string(recent.head)}}));
    QUORVEL_TRY_ASSIGN(std::size_t count, parse_recent_events_response(recent, reply, clock.monotonic_now()));
    QUORVEL_TRY_ASSIGN(recent.head, required_cursor(reply, "head", recent_text::bad_head));
    // A full page may have left events out. With an old head of 100 and a `before` of 181, the
    // range (100, 181) is queued.
    if (count == recent_page_events) {
        QUORVEL_TRY_ASSIGN(std::uint64_t before, required_cursor(reply, "before", recent_text::bad_before));
        recent.backfill_ranges.emplace_back(old_head, before);
    }
    ++recent.fetch_count;

    const bool fourth = recent.fetch_count % 4 == 0;
    // Gaps wait for every fourth fetch unless nothing is pending, so filling them seldom delays
    // fresh events. The count rises only after a main reply was read in full.
    if ((fourth || recent.pending.empty()) && !recent.backfill_ranges.empty()) {
        auto [after, before] = recent.backfill_ranges.front();
        JsonValue gap{{"after", std::to_string(after)}, {"before", std::to_string(before)}};
        QUORVEL_TRY_ASSIGN(JsonValue gap_reply, sync_rpc(runtime, "recent", gap));
        QUORVEL_TRY_ASSIGN(std::size_t gap_count,
                           parse_recent_events_response(recent, gap_reply, clock.monotonic_now()));
        // A page that is not full means the gap holds nothing more. The reply's head is not read,
        // as a gap lies behind the head already reached.
        if (gap_count != recent_page_events) {
            recent.backfill_ranges.pop_front();
        } else {
            QUORVEL_TRY_ASSIGN(std::uint64_t next,
                               required_cursor(gap_reply, "before", recent_text::bad_gap_before));
            // The upper end must fall each time, or the same request would repeat without end:
            // (100, 181) with a `before` of 161 becomes (100, 161), while 181 again is refused.
            if (next >= before) return recent_refused(recent_text::gap_stuck);
            recent.backfill_ranges.front() = {after, next};
        }
    }

    std::vector<JsonValue> offered;
    if (!recent.pending.empty()) offered.push_back(recent.pending.rbegin()->second);
    // Newest first alone could leave an old event waiting until it expires while new ones keep
    // coming. With a single pending event both ends are the same, and holds_id keeps it from being
    // offered twice.
    if (fourth && !recent.pending.empty()) {
        const JsonValue& oldest = recent.pending.begin()->second;
        if (!holds_id(offered, oldest)) offered.push_back(oldest);
    }
    return offered;
}

Status record_event_outcome(CloudRuntime& runtime, const AppState& app, std::string_view scope,
                            const JsonValue& event, std::string_view outcome) {
    const std::string* id = string_member(event, "id");
    if (!id) return recent_refused(recent_text::bad_event);
    const std::string* cursor = string_member(event, "cursor");
    if (!cursor) return recent_refused(recent_text::bad_event_cursor);
    // The marker is written before the cursor is raised, so the cursor does not pass an event
    // whose marker failed. Any failure here returns before the event is forgotten, and it stays
    // pending.
    QUORVEL_TRY(with_store(app, [&](HistoryStore& store) -> Status {
        QUORVEL_TRY(set_sync_state(store, "event:" + std::string(scope) + ":" + *id, outcome));
        return advance_sync_cursor(store, scope, *cursor);
    }));
    forget_recent_event(runtime.recent, event);
    return {};
}

// Only a boolean true counts as the flag, not the text "true". An unreadable cursor counts as 0
// and so sorts last in its group.
std::pair<bool, std::uint64_t> event_cursor_of(const JsonValue& event) {
    bool backfill = false;
    if (event.is_object()) {
        auto flag = event.find("_metadataBackfill");
        backfill = flag != event.end() && flag->is_boolean() && flag->get<bool>();
    }
    return {backfill, cursor_member(event).value_or(0)};
}

// Cursors compare as numbers: "10" comes before "9", which a comparison of texts would reverse.
void sort_pulled_events(std::vector<JsonValue>& events) {
    std::stable_sort(events.begin(), events.end(), [](const JsonValue& a, const JsonValue& b) {
        auto [a_backfill, a_cursor] = event_cursor_of(a);
        auto [b_backfill, b_cursor] = event_cursor_of(b);
        if (a_backfill != b_backfill) return !a_backfill;
        return a_cursor > b_cursor;
    });
}

}  // namespace quorvel::desktop::cloud
