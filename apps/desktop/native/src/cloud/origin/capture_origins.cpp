/*
 * Seals the capture details of an item for the service, and opens and stores the ones a reply
 * brings. The content digest ties an origin to its item: it is part of the context an envelope is
 * sealed under, and on opening it is worked out again from the sealed fingerprint and compared. A
 * reply is handled entry by entry through decrypting, checking and recording, and the origin
 * cursor moves only after the last entry. An entry that fails therefore leaves the cursor where it
 * was.
 */
#include "cloud/origin/capture_origins.hpp"

#include <limits>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_runtime.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/sync/store_access.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/model/capture_origin.hpp"
#include "quorvel/model/dedup_fingerprint.hpp"
#include "quorvel/store/capture_origins.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

// These limits count bytes, not characters, and include the limit itself: a device name of 256
// bytes passes and one of 257 is refused.
constexpr std::size_t max_device_bytes = 256;
constexpr std::size_t max_source_bytes = 4096;
constexpr std::size_t max_fingerprint_bytes = 128;

std::unexpected<Error> origin_refused(std::string_view text) {
    return fail(std::string(text));
}

// The entry's clear capture time equals the sealed one only as a plain JSON integer.
bool same_time(const JsonValue& entry, std::int64_t captured_at) {
    auto at = entry.find("capturedAt");
    if (at == entry.end()) return false;
    // Asked before the signed case, because an unsigned number also answers true to
    // is_number_integer.
    if (at->is_number_unsigned()) {
        auto value = at->get<std::uint64_t>();
        // The range is tested before the cast: 9223372036854775808 does not fit a signed 64-bit
        // integer and would turn negative.
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(value) == captured_at;
    }
    if (at->is_number_integer()) return at->get<std::int64_t>() == captured_at;
    // A float such as 5.0 or a string such as "5" ends here, even if its value would match.
    return false;
}

Status check_origin(const CloudRuntime& runtime, const JsonValue& entry, const std::string& digest,
                    const CaptureOrigin& origin) {
    const std::string* device = string_member(entry, "device");
    // The time and device in clear beside the envelope must repeat the sealed ones, and the
    // version must be the 1 that seal_origin writes. The pointer is tested before it is
    // dereferenced, so an entry without a device is refused too.
    bool valid = origin.version == 1 && origin.captured_at >= 1 && same_time(entry, origin.captured_at) &&
                 device && *device == origin.device_id && origin.device.size() <= max_device_bytes &&
                 origin.source.size() <= max_source_bytes && origin.source_id.size() <= max_source_bytes &&
                 origin.fingerprint.size() <= max_fingerprint_bytes;
    if (!valid) return origin_refused(origin_text::failed_check);
    // Works the digest out from the sealed fingerprint, so an origin listed under the digest of
    // other content is refused.
    QUORVEL_TRY_ASSIGN(std::string expected, content_digest(runtime, origin.fingerprint));
    if (expected != digest) return origin_refused(origin_text::failed_check);
    return {};
}

Status open_entry(const CloudRuntime& runtime, const AppState& app, std::string_view scope,
                  const JsonValue& entry) {
    const std::string* digest = string_member(entry, "digest");
    if (!digest) return origin_refused(origin_text::no_digest);
    // The member is looked for first because indexing a const object by an absent key is not
    // allowed. A missing envelope becomes JSON null and is left to open_envelope to judge.
    auto envelope = entry.is_object() && entry.contains("envelope") ? entry["envelope"] : JsonValue();
    const std::string context = origin_context(runtime, *digest);
    // The key is dereferenced without a test here; open_origins checks it before the first entry.
    QUORVEL_TRY_ASSIGN(
        crypto::SecretBytes plaintext,
        crypto::open_envelope(*runtime.session.key, compact_json(envelope), as_bytes(context)));
    QUORVEL_TRY_ASSIGN(CaptureOrigin origin, parse_capture_origin(plaintext.view()));
    QUORVEL_TRY(check_origin(runtime, entry, *digest, origin));
    // Only the form of the id matters, so the value read is dropped. It comes before the store
    // call, which keeps a malformed device id from being recorded.
    QUORVEL_TRY(read_uuid(origin.device_id));
    return with_store(app, [&](HistoryStore& store) { return record_capture_origin(store, scope, origin); });
}

}  // namespace

Result<std::string> content_digest(const CloudRuntime& runtime, std::string_view fingerprint) {
    if (!runtime.session.key) return origin_refused(origin_text::no_key);
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes key, crypto::parse_recovery_key(*runtime.session.key));
    // The account key, environment and owner go in with the fingerprint, so devices of one account
    // get the same digest for the same content.
    return dedup_fingerprint(key.view(), cloud_constants::environment, runtime.session.owner, fingerprint);
}

Result<JsonValue> seal_origin(const CloudRuntime& runtime, const AppState& app, const ClipboardItem& item,
                              std::string_view digest) {
    const std::string scope = format_account_scope(runtime);
    QUORVEL_TRY_ASSIGN(std::optional<std::string> stored, with_store(app, [&](HistoryStore& store) {
                           return get_sync_state(store, "origin:" + scope + ":" + item.fingerprint);
                       }));
    CaptureOrigin origin;
    // An origin already stored for this fingerprint wins, so an item first captured on another
    // device keeps that device and time. Otherwise the origin is built from the item, with this
    // session's device as the place of capture.
    if (stored) {
        QUORVEL_TRY_ASSIGN(origin, parse_capture_origin(*stored));
    } else {
        origin = CaptureOrigin{1,           item.fingerprint, item.created_at, runtime.session.device,
                               item.device, item.source,      item.source_id};
    }
    // A temporary session sends no origin of another device: the empty object adds no fields. This
    // comes before the key test, so it holds without a key as well.
    if (runtime.session.temporary && origin.device_id != runtime.session.device) return JsonValue::object();
    if (!runtime.session.key) return origin_refused(origin_text::no_key);
    const std::string plaintext = serialize_capture_origin(origin);
    const std::string context = origin_context(runtime, digest);
    QUORVEL_TRY_ASSIGN(std::string envelope,
                       crypto::seal_envelope(*runtime.session.key, as_bytes(plaintext), as_bytes(context)));
    auto sealed = parse_json(envelope);
    if (!sealed) return origin_refused(crypto::envelope_text::seal_failed);
    // Time and device are repeated in clear beside the sealed origin; check_origin holds such
    // clear values against the sealed ones when an entry is opened.
    return JsonValue{
        {"origin", std::move(*sealed)}, {"originAt", origin.captured_at}, {"originDevice", origin.device_id}};
}

Status open_origins(const CloudRuntime& runtime, const AppState& app, const JsonValue& reply) {
    // Tested before the reply is looked at, so a session without a key fails even when there are
    // no origins to open.
    if (!runtime.session.key) return origin_refused(origin_text::no_key);
    const std::string scope = format_account_scope(runtime);
    if (!reply.is_object()) return {};
    auto origins = reply.find("origins");
    // A reply without a list of origins is a success with nothing to do and leaves the cursor
    // alone, unlike a list with a bad entry, which fails.
    if (origins == reply.end() || !origins->is_array()) return {};
    // Entries recorded before a failing one stay in the store.
    for (const JsonValue& entry : *origins) QUORVEL_TRY(open_entry(runtime, app, scope, entry));
    const std::string* through = string_member(reply, "originThrough");
    if (!through) return {};
    // Checks the form of the cursor before it is stored; the text itself is then kept as received.
    QUORVEL_TRY(read_cursor_text(*through));
    return with_store(
        app, [&](HistoryStore& store) { return set_sync_state(store, "origin-cursor:" + scope, *through); });
}

}  // namespace quorvel::desktop::cloud
