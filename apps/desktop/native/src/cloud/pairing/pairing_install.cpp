/*
 * A finished pairing becomes this desktop's session here. Any request to the service and the
 * cryptographic checks come first and work on a copy of the pairing snapshot. Only then is the
 * CloudRuntime lock taken, and the live session must still match the copy's owner, cookie and
 * device and hold no grant. Under that lock the decision is applied and saved, with the account
 * scope stored last; a failure puts the backed-up session back in memory and saves it again.
 * Success makes the worker's tasks due at once and announces the new status.
 */
#include "cloud/pairing/pairing_install.hpp"

#include "app/events.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud_status.hpp"
#include "cloud/crypto/base64.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/p256.hpp"
#include "cloud/pairing/credential_check.hpp"
#include "cloud/pairing/grant_request.hpp"
#include "cloud/pairing/pairing_transport.hpp"
#include "cloud/pairing/timing_log.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

std::unexpected<Error> install_refused(std::string_view text) {
    return fail(std::string(text));
}

// The pointer leads into `value` and is good only while that lives. A member that is present but
// JSON null still gives a pointer, so callers check the type themselves.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// A missing or non-object `object` gives null just as a missing `key` does, so each caller needs
// one test for the whole path.
const std::string* string_at(const JsonValue& value, std::string_view object, std::string_view key) {
    const JsonValue* inner = member(value, object);
    return inner ? string_member(*inner, key) : nullptr;
}

// The consumed state carries the token's hash rather than the token, so the received token is
// hashed into the same hex form before the two are compared.
std::string hex_sha256(std::string_view text) {
    return to_hex(sha256({as_bytes(text)}));
}

// The consumed state this install relies on: the one the page's own requests brought when it is
// of this pairing, else read from the service with a request signed here.
Result<JsonValue> consumed_state(PairingSnapshot& copy, const PairingServices& services,
                                 const PairInstall& install) {
    // The id must match as well as the state: the snapshot may still hold the stage of an earlier
    // pairing, which says nothing about this one. A match also saves the request.
    if (copy.stage) {
        const std::string* id = string_member(*copy.stage, "id");
        const std::string* state = string_member(*copy.stage, "state");
        if (id && *id == install.id && state && *state == "consumed") return *copy.stage;
    }
    platform::Clock& clock = *services.clock;
    QUORVEL_TRY_ASSIGN(std::optional<std::string> token, check_auth_session(copy, copy.endpoints, clock));
    if (!copy.http_client) return fail("the pairing snapshot has no HTTP client");
    JsonValue body{{"id", install.id}, {"side", "desktop"}};
    // The signature covers this exact compact text and the current time, so the request is
    // forwarded as signed and not serialised again.
    QUORVEL_TRY_ASSIGN(SignedRequest request, sign_request(install.signing_secret, "/pair/state",
                                                           compact_json(body), clock.now_ms()));
    PairingLink link{*copy.http_client, &copy.endpoints, &clock};
    QUORVEL_TRY_ASSIGN(HttpReply reply, call_pairing_rpc(link, token, request));
    return parse_pairing_response(reply, *link.credentials);
}

// The checks of the consumed state that need no lock; the account the desktop joins.
Result<std::string> check_consumed(const JsonValue& state, const PairingSnapshot& copy,
                                   const PairInstall& install) {
    // This check comes before the decision is read: the caller must hold the secret whose public
    // half the state names. A text that is not base64url is refused by the decoder with its own
    // error.
    QUORVEL_TRY_ASSIGN(Bytes decoded, crypto::base64url_decode(install.signing_secret));
    crypto::SecretBytes secret(std::move(decoded));
    auto scalar = crypto::p256_normalize_scalar(secret.view());
    if (!scalar) return install_refused(signing_text::invalid_secret);
    auto public_key = crypto::p256_public_key(scalar->view());
    if (!public_key) return install_refused(signing_text::invalid_secret);
    // The public key is derived again from the secret and compared in its encoded form. A valid
    // secret of some other pairing gives another key and stops here.
    const std::string* signing_key = string_at(state, "desktop", "signingKey");
    if (!signing_key || *signing_key != crypto::base64url_encode(*public_key))
        return install_refused(install_text::signing_mismatch);

    const JsonValue* version = member(state, "version");
    const std::string* state_text = string_member(state, "state");
    const std::string* target = string_at(state, "decision", "target");
    const std::string* device = string_at(state, "desktop", "deviceId");
    // The integer test comes first, so a version sent as the text "2" is refused like version 1.
    const bool version_2 = version && version->is_number_integer() && *version == 2;
    // The state must be finished, give the key to the desktop side rather than the phone, and name
    // this very device; a state made for another desktop would otherwise be installed here.
    if (!version_2 || !state_text || *state_text != "consumed" || !target || *target != "desktop" ||
        !device || *device != copy.device)
        return install_refused(install_text::not_finished);

    const std::string* owner = string_at(state, "decision", "ownerId");
    if (!owner) return install_refused(install_text::owner_missing);

    // A missing vault is passed on as JSON null, which is no envelope, so opening it fails and the
    // install is refused without a case of its own.
    const JsonValue* vault = member(state, "vault");
    const std::string context = vault_check_context(*owner);
    QUORVEL_TRY_ASSIGN(
        crypto::SecretBytes plain,
        crypto::open_envelope(install.key, compact_json(vault ? *vault : JsonValue()), as_bytes(context)));
    // Opening proves that the key fits this owner's context, as the owner's id is part of the
    // authenticated text. The plain text must also be the fixed label, or the envelope was not the
    // vault check.
    if (as_text(plain.view()) != cloud_constants::vault_label)
        return install_refused(install_text::key_mismatch);
    return *owner;
}

}  // namespace

// The caller holds the CloudRuntime lock for the whole call. Refusals of the decision itself
// return before the session is touched; the data lock, the save and the store can fail after it
// has changed, which is why the caller needs its backup.
Status apply_pair_decision(CloudRuntime& runtime, const AppState& app, const PairInstall& install,
                           const std::string& owner_id, const JsonValue& consumed) {
    const std::string* kind = string_at(consumed, "decision", "kind");
    Secrets& session = runtime.session;
    if (kind && *kind == "temporary") {
        const JsonValue* receipt = member(consumed, "receipt");
        const JsonValue* expires = receipt ? member(*receipt, "expiresAt") : nullptr;
        // An unsigned number above INT64_MAX would turn negative in the signed read below:
        // 18446744073709551615 would become -1. It is refused as a missing deadline instead.
        if (!expires || !expires->is_number_integer() ||
            (expires->is_number_unsigned() && expires->get<std::uint64_t>() > INT64_MAX))
            return install_refused(install_text::no_deadline);
        const std::int64_t expires_at = expires->get<std::int64_t>();
        const std::string* token_hash = string_at(consumed, "desktop", "tokenHash");
        // The end is exclusive: a grant whose expiresAt equals the present millisecond is already
        // over.
        if (runtime.services.clock->now_ms() >= expires_at || !token_hash ||
            *token_hash != hex_sha256(install.token))
            return install_refused(install_text::invalid_grant);
        session.temporary = TemporaryGrant{install.id, install.token, install.signing_secret, expires_at,
                                           grant_transport_version};
        // A grant replaces the login, so the cookie and the API token obtained with it must not
        // stay beside the grant's own token.
        session.cookie.clear();
        runtime.api_token.reset();
        session.email = std::string(install_text::temporary_email);
    } else if (!(kind && *kind == "permanent-key" && session.owner == owner_id)) {
        return install_refused(install_text::account_switched);
    }
    // Owner, key and grant must be in place before the scope is formatted, because it is built
    // from the session: a grant's scope also carries the pairing id.
    session.owner = owner_id;
    session.key = install.key;
    const std::string scope = format_account_scope(runtime);

    // The data lock is taken inside the CloudRuntime lock and held until the scope is stored.
    // Being refused here leaves nothing on disk changed.
    auto held = app.runtime->lock();
    if (!held) return install_refused(lock_text::data);
    session.enabled = true;
    // The session file is written before "active_owner". If the store then fails, the file already
    // holds the new session, so the caller has to save the old one again and not merely restore
    // memory.
    QUORVEL_TRY(save_secure_session(runtime));
    return (*held)->store.use(
        [&](HistoryStore& store) { return set_sync_state(store, "active_owner", scope); });
}

Status install_pairing_grant(CloudState& cloud, const AppState& app, const PairingServices& services,
                             const PairInstall& install) {
    QUORVEL_TRY_ASSIGN(PairingSnapshot copy, copy_pairing_snapshot(cloud));
    if (auto refusal = service_refusal(copy.endpoints)) return fail(std::move(*refusal));
    QUORVEL_TRY_ASSIGN(JsonValue state, consumed_state(copy, services, install));
    QUORVEL_TRY_ASSIGN(std::string owner_id, check_consumed(state, copy, install));

    platform::Clock& clock = *services.clock;
    // The wait is logged before the result is tested, so a failed lock leaves a timing entry too.
    const Instant waited_from = clock.monotonic_now();
    auto locked = CommandRuntime::lock(cloud);
    append_pairing_timing(*services.files, clock, copy.timing_path, "install.wait_lock", waited_from);
    if (!locked) return install_refused(cloud_lock_text::runtime);
    CloudRuntime& runtime = **locked;
    Secrets& session = runtime.session;
    // The checks above ran without the lock. A sign-out, another login or a grant installed in
    // that time shows up here, and the decision is dropped rather than applied to a different
    // session.
    if (session.owner != copy.owner || session.cookie != copy.cookie || session.device != copy.device ||
        session.temporary)
        return install_refused(pair_text::account_changed);

    // A full copy, since a grant overwrites the cookie, email, owner and key together.
    Secrets backup = session;
    if (auto applied = apply_pair_decision(runtime, app, install, owner_id, state); !applied) {
        // Memory first, then the file, which is saved from the runtime. The result of that second
        // save is ignored so that the page hears the original error.
        session = std::move(backup);
        (void)save_secure_session(runtime);
        return applied;
    }
    runtime.status.state = std::string(status_text::connecting);
    runtime.status.last_error.reset();
    // Both due times are set to now, so the device list and the heartbeat do not wait out
    // intervals begun under the previous session.
    runtime.devices_due = clock.monotonic_now();
    runtime.heartbeat_due = runtime.devices_due;
    runtime.caught_up = false;
    // The listed devices belong to the previous connection and are dropped before the page is told
    // to refresh. A failed lock here does not undo the install, which is already saved.
    if (auto devices = cloud.devices.lock()) (*devices)->clear();
    // An earlier stop request is cleared before the wake, so that the woken worker does not find
    // it still set.
    cloud.stop_requested.store(false);
    cloud.wake.wake();
    refresh_cloud_status(runtime);
    emit_cloud_status(cloud, runtime);
    (void)cloud.shell->emit(event::connected_devices_changed, "null");
    return {};
}

}  // namespace quorvel::desktop::cloud
