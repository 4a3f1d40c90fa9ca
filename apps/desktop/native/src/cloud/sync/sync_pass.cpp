/*
 * Runs one sync pass: upload first, then fetch, then receive event by event. sync_task settles the
 * head cursor and the automatic-receive state, runs the upload, and gathers events from a history
 * page or the recent messages, adding a metadata backfill and the upload's existing event. The
 * sorted events go to receive_event one at a time with a shared PassContext, which also collects
 * whether anything changed. The history cursor, caught_up and the success time come last, so an
 * event that fails ends the pass before they are touched.
 */
#include "cloud/sync/sync_pass.hpp"

#include <algorithm>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/origin/capture_origins.hpp"
#include "cloud/recent/recent_messages.hpp"
#include "cloud/sync/pass_context.hpp"
#include "cloud/sync/receive_event.hpp"
#include "cloud/sync/store_access.hpp"
#include "cloud/sync/upload.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> pass_refused(std::string_view text) {
    return fail(std::string(text));
}

// Sets the head_cursor that store_received_item later hands to compare_item when it decides about
// the clipboard.
Status read_head(CloudRuntime& runtime) {
    QUORVEL_TRY_ASSIGN(JsonValue head, sync_rpc(runtime, "head", JsonValue::object()));
    const std::string* cursor = string_member(head, "cursor");
    if (!cursor) return pass_refused(pass_text::bad_cursor);
    QUORVEL_TRY_ASSIGN(runtime.head_cursor, read_cursor_text(*cursor));
    return {};
}

// Two objects that both lack an id count as the same; if only one lacks it they differ. A value
// that is not an object matches nothing.
bool same_id(const JsonValue& a, const JsonValue& b) {
    if (!a.is_object() || !b.is_object()) return false;
    auto a_id = a.find("id");
    auto b_id = b.find("id");
    if (a_id == a.end() || b_id == b.end()) return a_id == a.end() && b_id == b.end();
    return *a_id == *b_id;
}

bool pass_flag(const JsonValue& value, std::string_view member) {
    if (!value.is_object()) return false;
    auto found = value.find(member);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

// Marks the event if it is already listed, so it is not received twice: a, b with backfill b stays
// two events, while backfill c makes three.
void merge_backfill(std::vector<JsonValue>& events, JsonValue backfill) {
    if (!backfill.is_object()) return;
    backfill["_metadataBackfill"] = true;
    for (JsonValue& event : events) {
        if (!same_id(event, backfill)) continue;
        event["_metadataBackfill"] = true;
        // Written even if the backfill has no fingerprint: the null replaces any value the listed
        // event carried, and store_received_item then refuses it.
        event["_expectedFingerprint"] =
            backfill.contains("_expectedFingerprint") ? backfill["_expectedFingerprint"] : JsonValue();
        return;
    }
    events.push_back(std::move(backfill));
}

// Takes the first match, so the events must be sorted already. With no match, or a match without a
// text cursor, the result is 0.
Result<std::uint64_t> newest_live_cursor(const std::vector<JsonValue>& events) {
    auto found = std::find_if(events.begin(), events.end(), [](const JsonValue& event) {
        return !pass_flag(event, "historyOnly") && !pass_flag(event, "_metadataBackfill");
    });
    std::string text = "0";
    if (found != events.end())
        if (const std::string* cursor = string_member(*found, "cursor")) text = *cursor;
    return read_cursor_text(text);
}

}  // namespace

Status sync_task(CloudState& state, CloudRuntime& runtime, const AppState& app, const PassStages& stages) {
    if (!runtime.session.enabled) return {};
    // Giving way is reported as a failure, unlike a disabled session, which counts as success.
    if (pass_must_stop(state)) return gave_way_failure();
    const std::string scope = format_account_scope(runtime);
    if (!runtime.session.key) return pass_refused(pass_text::no_key);

    const bool was_caught_up = runtime.caught_up;
    // Until a pass has caught up, each one reads the head anew.
    if (!runtime.caught_up) QUORVEL_TRY(read_head(runtime));
    // The lambda keeps the lock only while the setting is read, so it is not held during the
    // requests that follow.
    QUORVEL_TRY_ASSIGN(bool auto_receive, [&]() -> Result<bool> {
        auto locked = app.runtime->lock();
        if (!locked) return fail(std::string(lock_text::data));
        return (*locked)->settings.auto_receive_clipboard;
    }());
    // Only what is committed after the pass that first saw the setting on goes to the clipboard.
    if (auto_receive && !runtime.auto_receive_was_on) QUORVEL_TRY(read_head(runtime));
    // Set after the head was read: if that read fails, the old value stays and the next pass tries
    // again.
    runtime.auto_receive_was_on = auto_receive;

    std::optional<JsonValue> backfill;
    if (stages.sync_metadata) {
        QUORVEL_TRY_ASSIGN(std::vector<JsonValue> wanted, stages.sync_metadata(state, runtime, app));
        // At most one backfill is taken per pass.
        if (!wanted.empty()) backfill = std::move(wanted.front());
    }

    // Comes before the fetch, because its duplicate and finished results go into the PassContext
    // used for receiving.
    QUORVEL_TRY_ASSIGN(UploadOutcome upload, upload_next_item(state, runtime, app, scope));
    PassContext pass{state, runtime, app, scope, false, 0, upload.duplicate, upload.finished};

    QUORVEL_TRY_ASSIGN(std::optional<std::string> origin_cursor, with_store(app, [&](HistoryStore& store) {
                           return get_sync_state(store, "origin-cursor:" + scope);
                       }));
    const std::string origin_after = origin_cursor.value_or("0");

    pass.history_download = runtime.status.history_downloading;
    std::vector<JsonValue> events;
    JsonValue pull;
    bool complete = true;
    if (pass.history_download) {
        QUORVEL_TRY_ASSIGN(std::optional<std::string> cursor, with_store(app, [&](HistoryStore& store) {
                               return get_sync_state(store, "cursor:" + scope);
                           }));
        JsonValue request{{"after", cursor.value_or("0")}, {"originAfter", origin_after}};
        QUORVEL_TRY_ASSIGN(pull, sync_rpc(runtime, "pull", request));
        auto listed = pull.is_object() ? pull.find("events") : pull.end();
        if (listed == pull.end() || !listed->is_array()) return pass_refused(pass_text::bad_list);
        events = listed->get<std::vector<JsonValue>>();
        // The service's count takes precedence over the list length: a page that scanned
        // pull_page_events events but lists only 3 is still full, so the download goes on.
        std::uint64_t scanned = events.size();
        if (auto counted = pull.find("scanned"); counted != pull.end() && counted->is_number_unsigned())
            scanned = counted->get<std::uint64_t>();
        complete = scanned < pull_page_events;
    } else {
        QUORVEL_TRY_ASSIGN(events, fetch_recent_messages(runtime, scope, !was_caught_up));
        // Only the origins of this answer are used; the events come from fetch_recent_messages.
        JsonValue request{{"after", std::to_string(runtime.recent.head)}, {"originAfter", origin_after}};
        QUORVEL_TRY_ASSIGN(pull, sync_rpc(runtime, "pull", request));
    }

    // Opened before the events are received, since store_received_item applies a recorded origin
    // right after storing an item.
    QUORVEL_TRY(open_origins(runtime, app, pull));
    if (auto origins = pull.is_object() ? pull.find("origins") : pull.end();
        origins != pull.end() && origins->is_array() && !origins->empty())
        pass.changed = true;

    if (backfill) merge_backfill(events, std::move(*backfill));
    if (upload.existing_event) {
        const JsonValue& existing = *upload.existing_event;
        bool listed = std::any_of(events.begin(), events.end(),
                                  [&](const JsonValue& event) { return same_id(event, existing); });
        if (!listed) events.push_back(existing);
    }
    sort_pulled_events(events);
    // Needs the sorted list, and must be set before the loop because the clipboard decision reads
    // it.
    QUORVEL_TRY_ASSIGN(pass.newest_live_cursor, newest_live_cursor(events));

    for (const JsonValue& event : events) QUORVEL_TRY(receive_event(pass, event));

    // Advanced only after all events of the page went through, so a failed page is asked for again
    // from the same cursor.
    if (pass.history_download) {
        if (const std::string* through = string_member(pull, "through")) {
            QUORVEL_TRY(with_store(
                app, [&](HistoryStore& store) { return advance_sync_cursor(store, scope, *through); }));
        }
    }
    // Outside a history download complete stays true, so one successful pass is enough to be
    // caught up.
    if (complete) {
        runtime.caught_up = true;
        if (runtime.status.history_downloading) {
            runtime.status.history_downloading = false;
            runtime.status.history_error.reset();
        }
    }
    // A pass that changed nothing keeps the earlier time; only the first success is recorded
    // regardless.
    if (!runtime.status.last_success || pass.changed)
        runtime.status.last_success = runtime.services.clock->now_ms();
    return {};
}

}  // namespace quorvel::desktop::cloud
