/*
 * Moves one queued item towards the service per call. The next outbox row of a scope is sealed
 * into an envelope, one part of that envelope is sent, and a call that sends the last part also
 * commits and settles the row. Progress between calls lives in runtime.upload_resume, while the
 * envelope itself is kept in the store, so later parts are cut from the same text. The row is
 * deleted last, after the replies have been checked, so a failure before that leaves it queued.
 */
#include "cloud/sync/upload.hpp"

#include <limits>

#include "cloud/cloud_state.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/origin/capture_origins.hpp"
#include "cloud/sync/item_context.hpp"
#include "cloud/sync/store_access.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/store/recent_captures.hpp"
#include "quorvel/store/shared_sending.hpp"
#include "quorvel/store/sync_outbox.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

// Returns the bare error side, so the same call fits functions with different Result types.
std::unexpected<Error> upload_refused(std::string_view text) {
    return fail(std::string(text));
}

// A reply that is no object, lacks the member or holds a non-boolean there counts as false, so a
// malformed reply never reads as a duplicate or a deletion.
bool flag(const JsonValue& reply, std::string_view member) {
    if (!reply.is_object()) return false;
    auto found = reply.find(member);
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

// Turns a stop request into a failure, which lets QUORVEL_TRY leave the upload at that point.
Status stop_check(const CloudState& state) {
    if (pass_must_stop(state)) return gave_way_failure();
    return {};
}

// The row's envelope: the one stored with it, or a new seal stored before any part leaves.
Result<std::string> envelope_of(const CloudRuntime& runtime, const AppState& app, const QueuedUpload& row) {
    if (row.envelope) return *row.envelope;
    if (row.payload.size() > max_sealed_payload_bytes) return upload_refused(upload_text::payload_too_large);
    const std::string context = item_context(runtime, row.id);
    QUORVEL_TRY_ASSIGN(std::string envelope,
                       crypto::seal_envelope(*runtime.session.key, as_bytes(row.payload), as_bytes(context)));
    // If this write fails, nothing is sent. Once it succeeds, later calls return the stored
    // envelope above instead of sealing again.
    QUORVEL_TRY(with_store(
        app, [&](HistoryStore& store) { return set_sync_outbox_envelope(store, row.id, envelope); }));
    return envelope;
}

}  // namespace

// An outcome without finished set covers three cases: nothing queued, a pending item change that
// goes first, or a part sent with more to follow.
Result<UploadOutcome> upload_next_item(CloudState& state, CloudRuntime& runtime, const AppState& app,
                                       std::string_view scope) {
    QUORVEL_TRY_ASSIGN(std::optional<QueuedUpload> next,
                       with_store(app, [&](HistoryStore& store) { return next_sync_outbox(store, scope); }));
    if (!next) return UploadOutcome{};
    const QueuedUpload& row = *next;
    const std::string resume_key = std::string(scope) + ":" + row.id;
    const bool resuming = runtime.upload_resume && runtime.upload_resume->key == resume_key;
    // Works on a copy, so a call that fails midway does not alter the recorded progress.
    UploadResume read;
    if (resuming) {
        read = *runtime.upload_resume;
    } else {
        QUORVEL_TRY_ASSIGN(CapturePayload payload, parse_capture_payload(row.payload));
        read.key = resume_key;
        read.item = std::move(payload.item);
        read.history_only = payload.history_only;
    }
    const std::string& fingerprint = read.item.fingerprint;

    if (!runtime.session.temporary) {
        QUORVEL_TRY_ASSIGN(bool waiting, with_store(app, [&](HistoryStore& store) {
                               return has_pending_item_change(store, scope, fingerprint);
                           }));
        // The favourite or group change goes first, so the item arrives with it.
        if (waiting) return UploadOutcome{};
    }

    QUORVEL_TRY_ASSIGN(std::string digest, content_digest(runtime, fingerprint));
    QUORVEL_TRY_ASSIGN(std::string envelope, envelope_of(runtime, app, row));
    QUORVEL_TRY_ASSIGN(JsonValue origin, seal_origin(runtime, app, read.item, digest));

    // Rounds up: if a part held 100 bytes, 250 bytes would give (250 + 99) / 100 = 3 parts. An
    // empty envelope still counts as one, so a request goes out.
    const std::size_t parts =
        envelope.empty() ? 1 : (envelope.size() + upload_part_bytes - 1) / upload_part_bytes;
    if (parts > max_upload_parts) return upload_refused(upload_text::too_many_parts);

    // Zero-based index of the part to send, equal to the number already sent. With 1 of 3 sent,
    // the status shows 2/3 and the request carries part 1.
    const std::uint64_t start = resuming ? read.sent : 0;

    JsonValue last = JsonValue::object();
    if (start < parts) {
        runtime.status.state =
            std::string(upload_text::progress_head) + std::to_string(start + 1) + "/" + std::to_string(parts);
        emit_cloud_status(state, runtime);
        QUORVEL_TRY(stop_check(state));
        JsonValue body = origin;
        body["id"] = row.id;
        body["device"] = runtime.session.device;
        body["parts"] = parts;
        body["part"] = start;
        // start is below parts here, so the offset stays within the envelope; the last part may be
        // shorter.
        body["data"] = envelope.substr(start * upload_part_bytes, upload_part_bytes);
        body["digest"] = digest;
        body["historyOnly"] = read.history_only;
        QUORVEL_TRY_ASSIGN(last, sync_rpc(runtime, parts == 1 ? "publish" : "stage", body));
    }
    // Checked again because the request takes time. Stopping here leaves the progress unrecorded,
    // so the same part is sent again later.
    QUORVEL_TRY(stop_check(state));
    const bool all_sent = start + 1 >= parts;
    const bool duplicate = flag(last, "duplicate");
    const bool deleted = flag(last, "deleted");
    if (!all_sent && !duplicate && !deleted) {
        read.sent = start + 1;
        runtime.upload_resume = std::move(read);
        return UploadOutcome{};
    }
    // Cleared before the commit, so if that fails the next call starts again from part 0 with the
    // stored envelope.
    runtime.upload_resume.reset();
    if (parts >= 2 && !duplicate && !deleted) {
        JsonValue commit{{"id", row.id}, {"digest", digest}, {"historyOnly", read.history_only}};
        QUORVEL_TRY_ASSIGN(last, sync_rpc(runtime, "commit", commit));
    }

    UploadOutcome outcome;
    outcome.finished = true;
    // Read again because a commit replaces the reply that the earlier flags came from.
    const bool duplicate_reply = flag(last, "duplicate");
    // The row goes only once the service names the event it made: an answer that names none (a
    // proxy's page, a truncated reply read as something else) keeps it for the next pass, which
    // sends the same id again and gets the event made meanwhile, if any.
    if (!duplicate_reply && !flag(last, "deleted")) {
        const std::string* made = string_member(last, "cursor");
        if (!made) return upload_refused(upload_text::bad_duplicate_cursor);
        // Only checks that the cursor parses; its value is not used.
        QUORVEL_TRY(read_cursor_text(*made));
    }
    if (duplicate_reply) {
        const std::string* event = string_member(last, "event");
        if (!event) return upload_refused(upload_text::bad_existing_event);
        outcome.duplicate = DuplicateMatch{*event, fingerprint};
        // Fetched before the row is deleted, so a failed request keeps the row queued.
        QUORVEL_TRY_ASSIGN(JsonValue existing, sync_rpc(runtime, "event", JsonValue{{"id", *event}}));
        outcome.existing_event = std::move(existing);
    }
    QUORVEL_TRY(with_store(app, [&](HistoryStore& store) -> Status {
        if (duplicate_reply) {
            const std::string* cursor_text = string_member(last, "cursor");
            if (!cursor_text) return upload_refused(upload_text::bad_duplicate_cursor);
            QUORVEL_TRY_ASSIGN(std::uint64_t cursor, read_cursor_text(*cursor_text));
            // The store takes a signed cursor, and a larger value would turn negative in the cast
            // below.
            if (cursor > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return upload_refused(reader_text::integer_too_large);
            QUORVEL_TRY(lower_origin_cursor(store, scope, fingerprint, static_cast<std::int64_t>(cursor)));
        }
        return delete_sync_outbox(store, scope, row.id);
    }));
    return outcome;
}

}  // namespace quorvel::desktop::cloud
