/*
 * Takes one pulled event from its raw JSON to opened plaintext, or settles earlier that it is
 * skipped, expired, deleted or left for a later pass. The flags in Receiving decide the route:
 * live events must stay within their time window and size limit, and stepwise ones fetch one new
 * part per pass. Unfinished parts wait in the runtime's content cache, keyed by event id, and the
 * next pass resumes from there. Because fetching can take long, the window is checked again after
 * the slow steps. The plaintext finally goes to store_received_item together with the cursor.
 */
#include "cloud/sync/receive_event.hpp"

#include <numeric>

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/recent/recent_messages.hpp"
#include "cloud/sync/item_context.hpp"
#include "cloud/sync/part_reader.hpp"
#include "cloud/sync/store_access.hpp"
#include "cloud/sync/store_received.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> receive_refused(std::string_view text) {
    return fail(std::string(text));
}

// Only a JSON true counts; a missing member, 1 or "true" reads as false.
bool receive_flag(const JsonValue& value, std::string_view member) {
    if (!value.is_object()) return false;
    auto found = value.find(member);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

// A JSON integer from `low` to `high`, or none.
std::optional<std::uint64_t> bounded_integer(const JsonValue& event, std::string_view member,
                                             std::uint64_t low, std::uint64_t high) {
    if (!event.is_object()) return std::nullopt;
    auto found = event.find(member);
    if (found == event.end() || !found->is_number_integer()) return std::nullopt;
    // The JSON library keeps signed and unsigned integers apart, and a small positive number can
    // be held as either, so both are handled.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value < low || value > high) return std::nullopt;
        return value;
    }
    auto value = found->get<std::int64_t>();
    // The sign is tested before the casts, because -1 would turn into the largest 64-bit value.
    if (value < 0 || static_cast<std::uint64_t>(value) < low || static_cast<std::uint64_t>(value) > high)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::size_t total_bytes(const std::vector<std::string>& parts) {
    return std::accumulate(parts.begin(), parts.end(), std::size_t{0},
                           [](std::size_t sum, const std::string& part) { return sum + part.size(); });
}

// Counts the parts of all cached events, not just the current one.
std::size_t cache_bytes(const RecentMessages& recent) {
    std::size_t sum = 0;
    for (const auto& [id, parts] : recent.content_cache) sum += total_bytes(parts);
    return sum;
}

struct Receiving {
    PassContext& pass;
    const JsonValue& event;
    // Live events can expire and have the 5 MiB limit; stepwise ones use the cache and give way to
    // newer content. A history download is neither.
    bool live = false;
    bool stepwise = false;

    // The answer can turn false while parts are being fetched, so it is asked again rather than
    // remembered.
    bool still_live() const {
        return is_live_event(pass.runtime.recent, event, pass.runtime.services.clock->monotonic_now());
    }
    Status record(std::string_view outcome) {
        return record_event_outcome(pass.runtime, pass.app, pass.scope, event, outcome);
    }
    Status progress(std::string text) {
        pass.runtime.status.state = std::move(text);
        emit_cloud_status(pass.state, pass.runtime);
        return {};
    }
    // Too large for live receiving: left for the history download, and the user is told.
    Status over_live_limit() {
        // Recorded first: if that fails, no notice is shown for an event that was not marked.
        QUORVEL_TRY(record(event_outcome::over_live_limit));
        pass.runtime.status.last_error = std::string(receive_text::skipped_notice);
        (void)pass.state.shell->emit(desktop::event::cloud_content_skipped,
                                     R"({"reason":"automatic-limit-5MiB"})");
        return {};
    }
    // Handled before, or this device's own upload: the cursor moves past it.
    Status pass_by(const std::string& cursor) {
        // The cursor is stored before the event is forgotten, so a failed store leaves the event
        // in the recent state.
        QUORVEL_TRY(with_store(
            pass.app, [&](HistoryStore& store) { return advance_sync_cursor(store, pass.scope, cursor); }));
        forget_recent_event(pass.runtime.recent, event);
        return {};
    }
};

}  // namespace

Status receive_event(PassContext& pass, const JsonValue& event) {
    CloudRuntime& runtime = pass.runtime;
    Receiving r{pass, event};
    const bool backfill = receive_flag(event, "_metadataBackfill");
    if (!pass.history_download) {
        // The type and presence checks must come first: indexing a const JSON value with a missing
        // member is undefined.
        const bool timed =
            event.is_object() && event.contains("committedAt") && event["committedAt"].is_number();
        r.live = timed && !backfill;
        // A backfill event is stepwise but never live, so neither the window nor the live size
        // limit applies to it. An event with neither mark is fetched whole.
        r.stepwise = backfill || timed;
    }
    if (r.live && !r.still_live()) return r.record(event_outcome::expired_window);
    if (pass_must_stop(pass.state)) return gave_way_failure();

    const std::string* id = string_member(event, "id");
    if (!id) return receive_refused(receive_text::bad_event);
    // The id becomes part of a store key and of the envelope's associated data, so a malformed one
    // is refused before either use.
    QUORVEL_TRY(read_uuid(*id));
    const std::string* cursor_text = string_member(event, "cursor");
    if (!cursor_text) return receive_refused(receive_text::bad_cursor);
    QUORVEL_TRY_ASSIGN(std::uint64_t cursor, read_cursor_text(*cursor_text));

    // For a history download the skip is cleared before the marker is looked up; the other way
    // round, an event passed over as too large would still count as handled.
    QUORVEL_TRY_ASSIGN(bool handled, with_store(pass.app, [&](HistoryStore& store) -> Result<bool> {
                           if (pass.history_download)
                               QUORVEL_TRY(clear_skipped_event(store, pass.scope, *id));
                           QUORVEL_TRY_ASSIGN(auto marker,
                                              get_sync_state(store, "event:" + pass.scope + ":" + *id));
                           return marker.has_value();
                       }));
    if (handled) return r.pass_by(*cursor_text);
    const std::string* device = string_member(event, "device");
    // Backfill is exempt, so this device's own events are received there too.
    if (!backfill && device && *device == runtime.session.device) return r.pass_by(*cursor_text);

    // A declared 5,242,880 bytes passes, 5,242,881 does not, and a missing, negative or fractional
    // size counts as too large. Standing after the checks above, it raises no notice for handled
    // events or own uploads.
    if (r.live && !bounded_integer(event, "wireBytes", 0, live_receive_limit_bytes))
        return r.over_live_limit();
    QUORVEL_TRY(r.progress(std::string(receive_text::receiving)));
    // A bad count fails the pass instead of skipping the event, even when the content is inline.
    auto parts = bounded_integer(event, "parts", 1, max_received_parts);
    if (!parts) return receive_refused(receive_text::bad_parts);

    std::string content;
    if (const std::string* inline_text = string_member(event, "inline");
        inline_text && !inline_text->empty()) {
        content = *inline_text;
    } else {
        std::vector<std::string> list;
        // The list is a copy, so if a fetch fails below, the parts from earlier passes remain in
        // the cache.
        if (r.stepwise) {
            if (auto cached = runtime.recent.content_cache.find(*id);
                cached != runtime.recent.content_cache.end())
                list = cached->second;
        }
        // With 10 parts and 3 cached, the bound is 4 and only index 3 is fetched; with all 10
        // cached, nothing is. A whole fetch runs up to the full count.
        const std::size_t bound = r.stepwise ? std::min<std::size_t>(*parts, list.size() + 1) : *parts;
        bool deleted = false;
        for (std::size_t index = list.size(); index < bound; ++index) {
            if (pass_must_stop(pass.state)) return gave_way_failure();
            // Only leaves the loop; the check after it records the expiry.
            if (r.live && !r.still_live()) break;
            // Whole fetches read in the background too, so that a stalled part never holds the
            // pass once sync is switched off; only stepwise ones give way to newer content.
            PartReaderTiming timing;
            timing.give_way = r.stepwise;
            QUORVEL_TRY_ASSIGN(std::optional<JsonValue> read,
                               read_cloud_parts(pass.state, runtime, *id, index, timing));
            if (!read) break;  // newer content came: it goes first, this one goes on later
            JsonValue reply = std::move(*read);
            if (receive_flag(reply, "deleted")) {
                deleted = true;
                break;
            }
            const std::string* data = string_member(reply, "data");
            if (!data) return receive_refused(receive_text::missing_part);
            list.push_back(*data);
            const std::size_t bytes = total_bytes(list);
            // The hard cap of 134,217,728 bytes holds for every kind of event, history downloads
            // included.
            if (bytes > max_received_bytes) return receive_refused(receive_text::too_large);
            // More than the live limit came for an event that declared less: it waits for the
            // history download like one that declared more (a part a pass would fetch it all).
            if (r.live && bytes > live_receive_limit_bytes) return r.over_live_limit();
        }
        if (r.live && !r.still_live()) return r.record(event_outcome::expired_window);
        if (!deleted && list.size() < *parts) {
            QUORVEL_TRY(r.progress(std::string(receive_text::receiving_image_head) +
                                   std::to_string(list.size()) + "/" + std::to_string(*parts)));
            // Clearing also drops this event's older entry, but the list holds all its parts and
            // is stored next. Other unfinished events start again from part 0. The size is
            // measured before the insertion, so the cache can exceed the limit by what is added
            // here.
            if (cache_bytes(runtime.recent) > content_cache_limit_bytes) runtime.recent.content_cache.clear();
            runtime.recent.content_cache[*id] = std::move(list);
            // Succeeds without recording an outcome or moving the cursor, so the event is not
            // taken for handled when it comes again.
            return {};
        }
        if (deleted) return r.record(event_outcome::deleted);
        for (std::string& part : list) content += part;
    }
    // Also covers inline content and lists completed from the cache.
    if (r.live && !r.still_live()) return r.record(event_outcome::expired_window);

    // Must equal the context used for sealing; content sealed for another event id does not open.
    const std::string context = item_context(runtime, *id);
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes plaintext,
                       crypto::open_envelope(*runtime.session.key, content, as_bytes(context)));
    return store_received_item(pass, event, *id, *cursor_text, cursor, std::move(plaintext));
}

}  // namespace quorvel::desktop::cloud
