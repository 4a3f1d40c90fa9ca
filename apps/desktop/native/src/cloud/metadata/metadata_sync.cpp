/*
 * Runs one metadata pass between the local store and the service: pull from the stored cursor,
 * begin or adopt the shared state, put at most one local change, finish if this device is the
 * initializer, then read one page of the scan. Entities from the pull, the put and the scan alike
 * go through open_metadata_entity; the apply flag, worked out from the reply and the stored ready
 * mark, is handed down to each of those calls. The cursor and ready mark live in the store, while
 * the scan position lives in CloudRuntime between passes. The first failed step returns its error
 * and leaves what earlier steps stored in place.
 */
#include "cloud/metadata/metadata_sync.hpp"

#include "app/events.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/metadata/metadata_entity.hpp"
#include "cloud/sync/store_access.hpp"
#include "quorvel/store/metadata_joining.hpp"
#include "quorvel/store/shared_checks.hpp"
#include "quorvel/store/shared_sending.hpp"
#include "quorvel/store/sync_outbox.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> metadata_refused(std::string_view text) {
    return fail(std::string(text));
}

// An absent key gives an empty optional, which the callers turn into cursor "0" or into not ready.
Result<std::optional<std::string>> read_state(const AppState& app, const std::string& key) {
    return with_store(app, [&](HistoryStore& store) { return get_sync_state(store, key); });
}

// A missing member, or one that is no JSON boolean such as 1 or "true", counts as false.
bool is_true(const JsonValue& reply, const char* member) {
    auto found = reply.find(member);
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

bool names_this_device(const JsonValue& reply, const CloudRuntime& runtime) {
    const std::string* initializer = string_member(reply, "initializer");
    return initializer && *initializer == runtime.session.device;
}

// Seals and sends the oldest due local change; false when none is due.
Result<bool> put_one_change(CloudRuntime& runtime, const AppState& app, const std::string& scope,
                            bool apply) {
    QUORVEL_TRY_ASSIGN(std::optional<DueSharedChange> change, with_store(app, [&](HistoryStore& store) {
                           return next_due_shared_change(store, scope);
                       }));
    if (!change) return false;
    QUORVEL_TRY_ASSIGN(SharedPayload payload, parse_shared_payload(change->payload));
    // Both the entity id and the seal dereference the key, so a session without one is refused
    // before anything is stored or sent.
    if (!runtime.session.key) return metadata_refused(metadata_text::no_key);
    QUORVEL_TRY_ASSIGN(std::string entity,
                       metadata_entity_id(runtime.session.owner, payload, *runtime.session.key));

    std::string envelope;
    if (change->envelope) {
        envelope = *change->envelope;
    } else {
        // Whoever opens the envelope must rebuild this same text, so the entity and change id used
        // here have to be the ones sent as "entity" and "operation" below.
        const std::string associated = metadata_associated_data(runtime, entity, change->id);
        QUORVEL_TRY_ASSIGN(envelope, crypto::seal_envelope(*runtime.session.key, as_bytes(change->payload),
                                                           as_bytes(associated)));
        // Stored before the first send, so that a retried put sends the very same envelope.
        QUORVEL_TRY(with_store(app, [&](HistoryStore& store) {
            return set_shared_outbox_envelope(store, change->id, envelope);
        }));
    }
    // Parsed again so that the envelope travels as a JSON value within the request, not as a
    // string of escaped JSON.
    QUORVEL_TRY_ASSIGN(JsonValue sealed, read_json_text(envelope));

    JsonValue request = metadata_clear_fields(payload);
    request["entity"] = entity;
    request["operation"] = change->id;
    request["base"] = std::to_string(change->base);
    request["device"] = runtime.session.device;
    request["envelope"] = std::move(sealed);
    QUORVEL_TRY_ASSIGN(JsonValue reply, metadata_rpc(runtime, "put", request));
    auto row = reply.find("row");
    if (!reply.is_object() || row == reply.end() || !row->is_object())
        return metadata_refused(metadata_text::put_unconfirmed);
    // The confirmed row takes the same path as a pulled entity. A put whose reply holds no row
    // never reaches this point and ends the pass as a failure.
    QUORVEL_TRY(open_metadata_entity(runtime, app, *row, apply, false));
    return true;
}

Result<JsonValue> changes_of(const JsonValue& reply, std::string_view refusal) {
    // A reply that is no object is given end() too, so null and {} are refused by the same test.
    // The caller's refusal text tells a bad main pull from a bad scan page.
    auto changes = reply.is_object() ? reply.find("changes") : reply.end();
    if (changes == reply.end() || !changes->is_array()) return metadata_refused(refusal);
    return *changes;
}

// One page of the scan for kept items this device lacks; the store records what to fetch.
Status scan_for_missing_items(CloudRuntime& runtime, const AppState& app, const std::string& scope,
                              bool apply) {
    QUORVEL_TRY_ASSIGN(bool unmatched, with_store(app, [&](HistoryStore& store) {
                           return has_unmatched_shared_records(store, scope);
                       }));
    // With nothing left to match, the saved position is dropped, so a later scan starts again from
    // "0".
    if (!unmatched) {
        runtime.metadata_cache.reset();
        return {};
    }
    // A cursor has meaning only within its own account scope. Once dropped, the scan counts as a
    // new one and must pass the pause test below.
    if (runtime.metadata_cache && runtime.metadata_cache->scope != scope) runtime.metadata_cache.reset();
    const Instant now = runtime.services.clock->monotonic_now();
    std::string after = "0";
    // A saved position means that the last page was full, so the scan goes on at once; only a new
    // scan waits for metadata_due.
    if (runtime.metadata_cache) {
        after = runtime.metadata_cache->after;
    } else if (now < runtime.metadata_due) {
        return {};
    }

    QUORVEL_TRY_ASSIGN(JsonValue reply, metadata_rpc(runtime, "pull", JsonValue{{"after", after}}));
    QUORVEL_TRY_ASSIGN(JsonValue changes, changes_of(reply, metadata_text::bad_scan_changes));
    for (const JsonValue& entity : changes)
        QUORVEL_TRY(open_metadata_entity(runtime, app, entity, apply, false));
    // A page of 100 whose last entity has cursor "100" saves that position, while a page of 3 or
    // an empty one ends the scan. Position and pause are written only after the whole page was
    // opened, so a page that failed is asked for again in the next pass.
    if (changes.size() == metadata_page_size) {
        const std::string* cursor = string_member(changes.back(), "cursor");
        if (!cursor) return metadata_refused(metadata_text::scan_cursor_missing);
        runtime.metadata_cache = MetadataScanPosition{scope, *cursor};
    } else {
        runtime.metadata_cache.reset();
    }
    // The clock is read again here, so the pause counts from the end of the request and not from
    // its start.
    runtime.metadata_due =
        runtime.services.clock->monotonic_now() + std::chrono::duration_cast<Instant>(metadata_scan_pause);
    return {};
}

}  // namespace

Result<std::vector<JsonValue>> sync_metadata(CloudState& state, CloudRuntime& runtime, const AppState& app) {
    const std::string scope = format_account_scope(runtime);
    // A temporary session skips begin, put and finish below, but still pulls, can adopt and scans.
    const bool temporary = runtime.session.temporary.has_value();
    QUORVEL_TRY_ASSIGN(std::optional<std::string> stored_cursor, read_state(app, "metadata-cursor:" + scope));
    const std::string cursor = stored_cursor.value_or("0");

    QUORVEL_TRY_ASSIGN(JsonValue reply, metadata_rpc(runtime, "pull", JsonValue{{"after", cursor}}));
    if (!is_true(reply, "initialized") && !temporary) {
        // This overwrites the pull's reply: the initialized mark, the initializer and the changes
        // used from here on are then those of the begin reply.
        QUORVEL_TRY_ASSIGN(reply, metadata_rpc(runtime, "begin",
                                               JsonValue{{"device", runtime.session.device},
                                                         {"platform", std::string(metadata_platform)}}));
        // Until the account is initialized, each pass asks begin again, so seeding can run more
        // than once for the same scope.
        if (names_this_device(reply, runtime)) {
            QUORVEL_TRY(
                with_store(app, [&](HistoryStore& store) { return seed_shared_metadata(store, scope); }));
        }
    }
    const bool initialized = is_true(reply, "initialized");
    QUORVEL_TRY_ASSIGN(std::optional<std::string> ready_text, read_state(app, "metadata-ready:" + scope));
    const bool ready = ready_text == "1";
    bool apply = initialized && ready;

    QUORVEL_TRY_ASSIGN(JsonValue changes, changes_of(reply, metadata_text::bad_changes));
    for (const JsonValue& entity : changes)
        QUORVEL_TRY(open_metadata_entity(runtime, app, entity, apply, true));
    // A long pull means more is waiting; adopting now would rebuild from half the shared state.
    if (initialized && changes.size() < metadata_page_size) {
        // This runs on every short pull of an initialized account, also when the ready mark was
        // already set, so adopting must bear being repeated.
        QUORVEL_TRY(
            with_store(app, [&](HistoryStore& store) { return adopt_shared_metadata(store, scope); }));
        // Adopted now: what the put and the scan of this pass receive reaches the local items at
        // once, rather than waiting in the cache for the next revision that comes with apply.
        apply = true;
    }

    bool put = false;
    if (!temporary) {
        QUORVEL_TRY_ASSIGN(put, put_one_change(runtime, app, scope, apply));
    }

    if (!initialized && names_this_device(reply, runtime) && !temporary) {
        // The return type is spelled out because the lambda returns plain bools as well as the
        // errors that the macros pass on. Finishing waits while either outbox of this scope holds
        // an entry; item uploads are not sent by this stage, so their turn comes in another pass.
        QUORVEL_TRY_ASSIGN(bool waiting, with_store(app, [&](HistoryStore& store) -> Result<bool> {
                               QUORVEL_TRY_ASSIGN(bool queued, has_shared_outbox(store, scope));
                               if (queued) return true;
                               QUORVEL_TRY_ASSIGN(auto upload, next_sync_outbox(store, scope));
                               return upload.has_value();
                           }));
        if (!waiting) {
            // The answer is not read: this device learns that the account is initialized from a
            // later pull.
            QUORVEL_TRY(metadata_rpc(runtime, "finish", JsonValue{{"device", runtime.session.device}}));
        }
    }

    // The last condition covers an account that becomes ready with an empty pull, where no entity
    // and no put would otherwise tell the page. It stands before the scan, so a scan that fails
    // does not hold the notice back.
    if (put || !changes.empty() || (initialized && !ready)) {
        runtime.status.last_success = runtime.services.clock->now_ms();
        (void)state.shell->emit(event::history_changed, "null");
        (void)state.shell->emit(event::groups_changed, "null");
    }

    QUORVEL_TRY(scan_for_missing_items(runtime, app, scope, apply));

    // Asked after the scan, so that items recorded by the page just read are already among the
    // events.
    QUORVEL_TRY_ASSIGN(std::vector<std::string> events, with_store(app, [&](HistoryStore& store) {
                           return pending_backfill_events(store, scope);
                       }));
    std::vector<JsonValue> backfill;
    backfill.reserve(events.size());
    for (const std::string& text : events) {
        QUORVEL_TRY_ASSIGN(JsonValue event, read_json_text(text));
        backfill.push_back(std::move(event));
    }
    return backfill;
}

}  // namespace quorvel::desktop::cloud
