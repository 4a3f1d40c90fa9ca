/*
 * Turns one decrypted payload into a history entry and decides whether it also goes to the
 * clipboard. store_received_item parses the plaintext, lets received_item check and rebuild the
 * item, may drop it as expired or as a backfill no longer needed, and then stores it under the
 * AppRuntime lock. The clipboard decision is one flag that later steps can only turn from true to
 * false, the last of them after a request to the service made with the lock released. Storing
 * comes before that decision, so an item kept off the clipboard is still in the history.
 */
#include "cloud/sync/store_received.hpp"

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/recent/recent_messages.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "images/captured_image.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/model/receive_check.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/capture_origins.hpp"
#include "quorvel/store/recent_captures.hpp"
#include "quorvel/store/shared_checks.hpp"
#include "quorvel/store/sync_outbox.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> store_refused(std::string_view text) {
    return fail(std::string(text));
}

// Only a literal true counts: a missing member, a number such as 1 and a value that is not an
// object all read as false.
bool store_flag(const JsonValue& value, std::string_view member) {
    if (!value.is_object()) return false;
    auto found = value.find(member);
    return found != value.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

// The first failed check decides the error: a payload of version 2 with the kind "file" gives
// unsupported, not unsupported_kind.
Result<ClipboardItem> received_item(const JsonValue& event, CapturePayload payload) {
    if (payload.version != 1) return store_refused(store_text::unsupported);
    auto declared = event.is_object() ? event.find("historyOnly") : event.end();
    const bool history_only = declared != event.end() && declared->is_boolean() && declared->get<bool>();
    // Both sides must agree. An event without the member matches only a payload whose flag is
    // false.
    if (payload.history_only != history_only) return store_refused(store_text::unsupported);
    ClipboardItem item = std::move(payload.item);
    // The limit counts bytes, not characters: 349,525 characters of three bytes make 1,048,575 and
    // pass, one more makes 1,048,578 and is refused.
    if (item.text.size() > max_received_text_bytes || item.text.find('\0') != std::string::npos)
        return store_refused(store_text::unsupported);
    if (item.kind != "text" && item.kind != "link" && item.kind != "image")
        return store_refused(store_text::unsupported_kind);
    FormatMap kept;
    for (const auto& [name, text] : payload.formats) {
        // Other formats are skipped before decoding, so bad base64 in one of them cannot fail the
        // item.
        if (name != "HTML Format" && name != "Rich Text Format") continue;
        QUORVEL_TRY_ASSIGN(Bytes bytes, crypto::base64_decode(text));
        // Measured after decoding and for each format on its own, so HTML and RTF of 8 MiB each
        // both pass.
        if (bytes.size() > max_received_format_bytes) return store_refused(store_text::rich_text_too_large);
        kept.emplace(name, std::move(bytes));
    }
    item = with_rich_formats(std::move(item), std::move(kept));
    if (item.kind != "image") {
        if (payload.png) return store_refused(store_text::unexpected_image);
        // Replaces the fingerprint the payload brought along. The history merges by this value, so
        // it must come from the text actually received.
        item.fingerprint = text_fingerprint(item.text);
        item.image.reset();
        item.captured_image.reset();
        return item;
    }
    if (!payload.png) return store_refused(store_text::missing_image);
    QUORVEL_TRY_ASSIGN(Bytes png, crypto::base64_decode(*payload.png));
    // Checked before decode_dib, so an oversized picture never reaches the decoder.
    if (png.size() > max_received_png_bytes) return store_refused(store_text::image_too_large);
    QUORVEL_TRY_ASSIGN(CapturedImage image, decode_dib(png, false));
    // These two lines read image, so they must come before it is moved into the item.
    item.fingerprint = image.fingerprint;
    item.image = image.info;
    item.captured_image = std::move(image);
    return item;
}

namespace {

// The live cursor the service reports now: the newest event meant for the clipboard.
Result<std::uint64_t> live_cursor_now(CloudRuntime& runtime) {
    QUORVEL_TRY_ASSIGN(JsonValue head, sync_rpc(runtime, "head", JsonValue::object()));
    const std::string* text = string_member(head, "liveCursor");
    if (!text) return store_refused(store_text::bad_live_cursor);
    return read_cursor_text(*text);
}

}  // namespace

std::string received_item_marker(std::string_view event_id) {
    return compact_json(JsonValue{{"event", event_id}, {"v", 1}});
}

// Success does not imply that the item was stored: an expired event only has its outcome recorded,
// and an unneeded backfill is only forgotten. A failure after the capture leaves the item in the
// history but skips forget_recent_event and the history_changed event.
Status store_received_item(PassContext& pass, const JsonValue& event, std::string_view event_id,
                           std::string_view cursor_text, std::uint64_t cursor,
                           crypto::SecretBytes plaintext) {
    CloudRuntime& runtime = pass.runtime;
    CloudState& state = pass.state;
    QUORVEL_TRY_ASSIGN(CapturePayload payload, parse_capture_payload(plaintext.view()));
    // Wiped as soon as it is parsed, so the decrypted bytes do not stay in this buffer during the
    // store and network steps below.
    plaintext.wipe();
    // Copied now because payload is moved from on the next line.
    const bool history_only = payload.history_only;
    QUORVEL_TRY_ASSIGN(ClipboardItem item, received_item(event, std::move(payload)));

    auto now = [&] { return runtime.services.clock->monotonic_now(); };
    const bool backfill = store_flag(event, "_metadataBackfill");
    // The time window is for ordinary live events. History downloads, backfills and events without
    // a numeric committedAt skip it.
    const bool live = !pass.history_download && !backfill && event.is_object() &&
                      event.contains("committedAt") && event["committedAt"].is_number();
    if (live && !is_live_event(runtime.recent, event, now())) {
        return record_event_outcome(runtime, pass.app, pass.scope, event, event_outcome::expired_window);
    }
    if (backfill) {
        auto expected = event.find("_expectedFingerprint");
        if (expected == event.end() || !expected->is_string())
            return store_refused(store_text::no_expected_fingerprint);
        if (expected->get<std::string>() != item.fingerprint)
            return store_refused(store_text::fingerprint_mismatch);
        // This guard ends with the block, before the same lock is taken again for storing.
        auto locked = pass.app.runtime->lock();
        if (!locked) return fail(std::string(lock_text::data));
        QUORVEL_TRY_ASSIGN(bool keeps, (*locked)->store.use([&](HistoryStore& store) {
            return shared_metadata_keeps_item(store, pass.scope, item.fingerprint);
        }));
        if (!keeps) {
            forget_recent_event(runtime.recent, event);
            return {};
        }
    }
    item.id = "cloud-" + std::string(event_id);

    auto locked = pass.app.runtime->lock();
    if (!locked) return fail(std::string(lock_text::data));
    // Held in an optional so the lock can be given up for the request below and taken again. The
    // store helper goes through it and must not be called while it is empty.
    std::optional<Guarded<AppRuntime>::Guard> hold(std::move(*locked));
    auto store = [&](auto op) { return (*hold)->store.use(op); };

    bool own_copy = false;
    // The duplicate reported by this pass's upload is this very event, so its content must match.
    // own_copy then keeps it off the clipboard.
    if (pass.duplicate && pass.duplicate->event_id == event_id) {
        if (pass.duplicate->fingerprint != item.fingerprint)
            return store_refused(store_text::duplicate_mismatch);
        QUORVEL_TRY(
            store([&](HistoryStore& s) { return touch_capture_recent(s, pass.scope, item.fingerprint); }));
        own_copy = true;
    }
    // Asked before the item is stored, so the answer is about earlier captures and not this one.
    QUORVEL_TRY_ASSIGN(bool recent, store([&](HistoryStore& s) {
                           return was_recently_captured(s, pass.scope, item.fingerprint);
                       }));
    QUORVEL_TRY(store(
        [&](HistoryStore& s) { return capture_remote_item(s, item, pass.scope, cursor_text, event_id); }));
    pass.changed = true;
    QUORVEL_TRY(
        store([&](HistoryStore& s) { return apply_recorded_origin(s, pass.scope, item.fingerprint); }));
    const std::string* sender = string_member(event, "device");
    if (!sender) return store_refused(store_text::bad_device);

    bool to_clipboard = !recent && !own_copy && !history_only;
    if (to_clipboard) {
        QUORVEL_TRY_ASSIGN(bool deleted, store([&](HistoryStore& s) {
                               return shared_record_deleted(s, pass.scope, item.fingerprint);
                           }));
        to_clipboard = !deleted && !backfill;
    }
    if (to_clipboard) {
        const DeviceIdentity local{std::string(cloud_constants::environment), runtime.session.owner,
                                   runtime.session.device};
        // On both at the start of the pass and now: a setting switched during the pass lets
        // nothing through.
        const bool auto_receive = runtime.auto_receive_was_on && (*hold)->settings.auto_receive_clipboard;
        const ReceiveCheck check{runtime.head_cursor, pass.newest_live_cursor, local, auto_receive,
                                 runtime.caught_up && !runtime.status.history_downloading};
        const ReceivedItemRef received{cloud_constants::environment, runtime.session.owner, *sender, cursor};
        to_clipboard = compare_item(check, received) == clipboard_candidate;
    }
    if (to_clipboard) {
        // Nothing is held while the service is asked whether a newer item came meanwhile.
        hold.reset();
        QUORVEL_TRY_ASSIGN(std::uint64_t live_cursor, live_cursor_now(runtime));
        auto again = pass.app.runtime->lock();
        if (!again) return fail(std::string(lock_text::data));
        hold.emplace(std::move(*again));
        // Things may have changed while the lock was free, so stop, pairing and the setting are
        // asked again. With cursor 41 and a live cursor of 42, a newer item exists and this one
        // stays in the history only.
        to_clipboard = !state.stop_requested.load() && live_cursor == cursor && !pairing_holds(state) &&
                       (*hold)->settings.auto_receive_clipboard;
    }
    if (to_clipboard) {
        // An upload still queued for this scope takes precedence, and the clipboard is left as it
        // is.
        QUORVEL_TRY_ASSIGN(std::optional<QueuedUpload> waiting,
                           store([&](HistoryStore& s) { return next_sync_outbox(s, pass.scope); }));
        to_clipboard = !waiting;
    }
    if (to_clipboard && runtime.write_clipboard) {
        // The marker goes into a copy, so item.formats stays as it was stored.
        FormatMap formats = item.formats;
        formats[std::string(platform::format::event_marker)] = to_bytes(received_item_marker(event_id));
        std::optional<ByteView> png;
        if (item.captured_image) png = ByteView(item.captured_image->png);
        auto written = runtime.write_clipboard(item.text, formats, png);
        // A failed write does not fail the event, since the item is already stored; only the
        // status text reports it.
        if (written) {
            (*hold)->own_clipboard_write = *written;
        } else {
            runtime.status.last_error = std::string(store_text::clipboard_failed);
        }
    }
    // Released before the shell event and the OCR wake-up, so that what they set off can take the
    // lock.
    hold.reset();

    forget_recent_event(runtime.recent, event);
    (void)state.shell->emit(desktop::event::history_changed, "null");
    if (item.kind == "image" && runtime.wake_ocr) runtime.wake_ocr();
    return {};
}

}  // namespace quorvel::desktop::cloud
