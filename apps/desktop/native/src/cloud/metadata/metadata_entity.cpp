/*
 * Sends metadata requests to the service and proves each received revision before the store sees
 * it. A revision comes in as a JSON entity whose form is checked first. Its envelope is then
 * opened with the session key, and the id and clear fields are recomputed from the opened payload
 * and compared with the received ones. The helpers that derive id, clear fields and associated
 * data define what a valid entity looks like, so a change to one of them makes entities sealed
 * under the old rule fail here. The store is locked last, after the checks.
 */
#include "cloud/metadata/metadata_entity.hpp"

#include <charconv>

#include "app/locks.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/model/dedup_fingerprint.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

// Returns the bare error half, so the same call serves functions with different Result types; the
// view is copied into the error.
std::unexpected<Error> entity_refused(std::string_view text) {
    return fail(std::string(text));
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated form 8-4-4-4-12 of hexadecimal digits, as the service writes operation ids.
bool is_uuid(std::string_view text) {
    // The length is settled first, so the loop's fixed hyphen positions 8, 13, 18 and 23 lie
    // inside the text. Both letter cases pass, and the version digit is not looked at.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// The revision has to be a JSON string: a plain number counts as missing. The whole text must be
// used up, so "3x" stops at the x and is a bad number, as is 9223372036854775808, one above the
// largest 64-bit value. "0" and "-4" do parse and fail the range check instead.
Result<std::int64_t> read_revision(const JsonValue& entity) {
    const std::string* text = string_member(entity, "revision");
    if (!text) return entity_refused(metadata_text::missing_revision);
    std::int64_t revision = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), revision);
    if (text->empty() || error != std::errc{} || end != text->data() + text->size())
        return entity_refused(metadata_text::bad_number);
    if (revision < 1) return entity_refused(metadata_text::bad_revision);
    return revision;
}

}  // namespace

Result<JsonValue> metadata_rpc(CloudRuntime& runtime, std::string_view action, const JsonValue& data) {
    // This branch comes before the token is fetched, and the callback may be unset, so it is
    // tested before the call.
    if (runtime.session.temporary) {
        if (!runtime.signed_grant_request) return fail("signed grant requests are not part of this build");
        return runtime.signed_grant_request(runtime, "metadata", action, data);
    }
    QUORVEL_TRY_ASSIGN(std::string token, fetch_api_token(runtime));
    HttpRequest request;
    request.method = "POST";
    request.url = runtime.endpoints.rest_base + "/rpc/clipboard_metadata_v1";
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = rpc_body(action, data);
    // The same cap is given to read_cloud_json below; raising only one of them leaves the other
    // limit in force.
    request.body_cap = large_reply_cap;
    auto reply = send_blocking(runtime, std::move(request));
    if (!reply) return unsent(std::move(reply.error()), metadata_text::unreachable);
    // Drops the token the service has just refused, so that a later call does not send it again.
    // Nothing is repeated here, and the reply is still read below.
    if (reply->status == 401) runtime.api_token.reset();
    return read_cloud_json(*reply, large_reply_cap);
}

Result<std::string> metadata_entity_id(std::string_view owner, const SharedPayload& payload,
                                       std::string_view recovery_key) {
    const auto* record = std::get_if<SharedRecord>(&payload);
    // Returns before the key is parsed, so the group list gets its id even with an unusable
    // recovery key.
    if (!record) return std::string("groups");
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes key, crypto::parse_recovery_key(recovery_key));
    return dedup_fingerprint(key.view(), cloud_constants::environment, owner, record->fingerprint);
}

JsonValue metadata_clear_fields(const SharedPayload& payload) {
    if (const auto* record = std::get_if<SharedRecord>(&payload)) {
        return JsonValue{{"deleted", record->deleted},
                         {"favorite", record->favorite},
                         {"groupIds", record->group_ids},
                         {"reason", record->reason}};
    }
    // Starts as an array so that an empty group list gives [] and not null, which would not equal
    // a received [].
    JsonValue ids = JsonValue::array();
    for (const Group& group : std::get<SharedGroups>(payload).groups) ids.push_back(group.id);
    return JsonValue{{"deleted", false}, {"favorite", false}, {"groupIds", std::move(ids)}, {"reason", ""}};
}

std::string metadata_associated_data(const CloudRuntime& runtime, std::string_view entity,
                                     std::string_view operation) {
    return owner_context(runtime, "meta:" + std::string(entity) + ":" + std::string(operation));
}

Result<SharedPayload> open_metadata_entity(CloudRuntime& runtime, const AppState& app,
                                           const JsonValue& entity, bool apply, bool with_cursor) {
    const std::string* entity_id = string_member(entity, "entity");
    if (!entity_id) return entity_refused(metadata_text::missing_entity);
    const std::string* operation = string_member(entity, "operation");
    if (!operation) return entity_refused(metadata_text::missing_operation);
    if (!is_uuid(*operation)) return entity_refused(metadata_text::bad_operation);
    if (!runtime.session.key) return entity_refused(metadata_text::no_key);

    const auto envelope = entity.find("envelope");
    // A missing envelope becomes the JSON text null, which open_envelope then refuses like other
    // unreadable input.
    const std::string envelope_text = compact_json(envelope == entity.end() ? JsonValue() : *envelope);
    // Built from the received id and operation: if either differs from what was sealed, the
    // envelope does not open.
    const std::string associated = metadata_associated_data(runtime, *entity_id, *operation);
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes plaintext,
                       crypto::open_envelope(*runtime.session.key, envelope_text, as_bytes(associated)));
    QUORVEL_TRY_ASSIGN(SharedPayload payload, parse_shared_payload(plaintext.view()));
    // The payload is used and returned after this, so it must not refer into the plaintext bytes.
    plaintext.wipe();
    QUORVEL_TRY(validate_shared_payload(payload));

    QUORVEL_TRY_ASSIGN(std::string expected_id,
                       metadata_entity_id(runtime.session.owner, payload, *runtime.session.key));
    const JsonValue clear = metadata_clear_fields(payload);
    // A missing member fails, 0 does not equal false, and group ids must match in order. Pass only
    // names that metadata_clear_fields writes, because the const lookup cannot add one.
    auto same = [&](const char* member) {
        auto found = entity.find(member);
        return found != entity.end() && *found == clear[member];
    };
    if (expected_id != *entity_id || !same("favorite") || !same("groupIds") || !same("deleted"))
        return entity_refused(metadata_text::not_authentic);
    QUORVEL_TRY_ASSIGN(std::int64_t revision, read_revision(entity));

    // Stays empty when not asked for or when the entity has no cursor string, which is no error.
    // The view points into the entity, which outlives the store call.
    std::optional<std::string_view> cursor;
    if (with_cursor) {
        if (const std::string* text = string_member(entity, "cursor")) cursor = *text;
    }
    // Owns its text because the store is handed only a view of it; an event that is not an object
    // is left out.
    std::optional<std::string> event;
    if (auto found = entity.find("event"); found != entity.end() && found->is_object())
        event = compact_json(*found);

    auto held = app.runtime->lock();
    if (!held) return entity_refused(lock_text::data);
    QUORVEL_TRY((*held)->store.use([&](HistoryStore& store) {
        return apply_shared_revision(store, format_account_scope(runtime), payload, revision, *operation,
                                     cursor, apply,
                                     event ? std::optional<std::string_view>(*event) : std::nullopt);
    }));
    return payload;
}

}  // namespace quorvel::desktop::cloud
