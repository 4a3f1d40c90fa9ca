/*
 * Serves the pairing commands from the shared pairing snapshot without holding its lock during
 * network calls. Each command copies the snapshot under the lock and works on the copy; one that
 * went to the network locks again and gives a result only if the login is still the same.
 * answer_pair_request forwards a signed request and keeps the fetched token and a consumed state
 * in the shared snapshot, while read_pairing_key hands out the key once it has opened the
 * account's vault check.
 */
#include "cloud/pairing/pair_requests.hpp"

#include <array>

#include "cloud/account_scope.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/pairing/credential_check.hpp"
#include "cloud/pairing/pairing_transport.hpp"
#include "cloud/pairing/timing_log.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr std::array<std::string_view, 7> pair_paths{"/pair/create", "/pair/select", "/pair/confirm",
                                                     "/pair/state",  "/pair/key",    "/pair/finish",
                                                     "/pair/cancel"};

std::unexpected<Error> pair_refused(std::string_view text) {
    return fail(std::string(text));
}

// A new cookie counts as another login even for the same account, so work begun before signing in
// again is dropped.
bool same_login(const PairingSnapshot& a, const PairingSnapshot& b) {
    return a.owner == b.owner && a.cookie == b.cookie;
}

}  // namespace

bool is_pair_path(std::string_view path) {
    for (std::string_view known : pair_paths) {
        if (path == known) return true;
    }
    return false;
}

Result<PairingSnapshot> copy_pairing_snapshot(CloudState& cloud) {
    auto held = cloud.pairing.lock();
    if (!held) return pair_refused(cloud_lock_text::pairing);
    return **held;
}

Result<JsonValue> read_pairing_context(CloudState& cloud) {
    QUORVEL_TRY_ASSIGN(PairingSnapshot copy, copy_pairing_snapshot(cloud));
    if (copy.temporary) return pair_refused(credential_text::temporary_device);
    // A key is reported only together with an owner: signed out, ownerId is null and hasKey is
    // false even if the copy still holds a key.
    return JsonValue{{"deviceId", copy.device},
                     {"environment", std::string(cloud_constants::environment)},
                     {"hasKey", copy.key.has_value() && !copy.owner.empty()},
                     {"ownerId", copy.owner.empty() ? JsonValue() : JsonValue(copy.owner)}};
}

Result<JsonValue> answer_pair_request(CloudState& cloud, const PairingServices& services,
                                      const SignedRequest& request) {
    // Checked before anything else, so that an unknown path or an oversized text costs no token
    // request.
    if (!is_pair_path(request.path) || request.raw.size() > pair_raw_limit)
        return pair_refused(pair_text::invalid_request);
    QUORVEL_TRY_ASSIGN(PairingSnapshot copy, copy_pairing_snapshot(cloud));
    if (auto refusal = service_refusal(copy.endpoints)) return fail(std::move(*refusal));
    platform::Clock& clock = *services.clock;

    const Instant checked_from = clock.monotonic_now();
    // Signed out, the token is empty and the request still goes on without one; read_pairing_key
    // refuses in that case.
    QUORVEL_TRY_ASSIGN(std::optional<std::string> token, check_auth_session(copy, copy.endpoints, clock));
    append_pairing_timing(*services.files, clock, copy.timing_path, "credential", checked_from);
    {
        auto held = cloud.pairing.lock();
        if (!held) return pair_refused(cloud_lock_text::pairing);
        // Without this test a token of the old login could land in the new login's snapshot, where
        // the cache would return it without checking its subject.
        if (!same_login(**held, copy)) return pair_refused(pair_text::login_changed);
        merge_pairing_snapshot(**held, copy, clock.monotonic_now());
    }

    if (!copy.http_client) return fail("the pairing snapshot has no HTTP client");
    const Instant sent_from = clock.monotonic_now();
    PairingLink link{*copy.http_client, &copy.endpoints, &clock};
    QUORVEL_TRY_ASSIGN(HttpReply reply, call_pairing_rpc(link, token, request));
    QUORVEL_TRY_ASSIGN(JsonValue answer, parse_pairing_response(reply, *link.credentials));
    append_pairing_timing(*services.files, clock, copy.timing_path, request.path, sent_from);

    auto held = cloud.pairing.lock();
    if (!held) return pair_refused(cloud_lock_text::pairing);
    PairingSnapshot& live = **held;
    // The login can have changed while the request was out. The service has answered by then, but
    // the answer is dropped rather than returned or stored under another login.
    if (!same_login(live, copy) || live.temporary) return pair_refused(pair_text::account_changed);
    // Only a "consumed" answer is kept as the stage; other states go back to the caller alone.
    if (const std::string* state = string_member(answer, "state"); state && *state == "consumed")
        live.stage = answer;
    return answer;
}

Result<std::string> read_pairing_key(CloudState& cloud, const PairingServices& services) {
    QUORVEL_TRY_ASSIGN(PairingSnapshot copy, copy_pairing_snapshot(cloud));
    if (auto refusal = service_refusal(copy.endpoints)) return fail(std::move(*refusal));
    platform::Clock& clock = *services.clock;
    // A token fetched here stays in the copy and is not merged back, so a later call may have to
    // fetch its own.
    QUORVEL_TRY_ASSIGN(std::optional<std::string> token, check_auth_session(copy, copy.endpoints, clock));
    if (!token) return pair_refused(pair_text::sign_in_first);
    if (!copy.key) return pair_refused(pair_text::key_first);
    if (!copy.http_client) return fail("the pairing snapshot has no HTTP client");

    HttpRequest request;
    request.method = "POST";
    request.url = copy.endpoints.rest_base + "/rpc/clipboard_sync_v3";
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    request.body = rpc_body("vault", JsonValue::object());
    request.body_cap = login_check_reply_cap;
    QUORVEL_TRY_ASSIGN(HttpReply reply, copy.http_client->send(std::move(request)));
    QUORVEL_TRY_ASSIGN(JsonValue vault, read_cloud_json(reply, login_check_reply_cap));
    JsonValue check;
    if (vault.is_object()) {
        if (auto found = vault.find("check"); found != vault.end()) check = *found;
    }
    const std::string context = vault_check_context(copy.owner);
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes plain,
                       crypto::open_envelope(*copy.key, compact_json(check), as_bytes(context)));
    // Only a key that really opens the account's vault check is handed out.
    if (as_text(plain.view()) != cloud_constants::vault_label) return pair_refused(pair_text::key_mismatch);

    auto held = cloud.pairing.lock();
    if (!held) return pair_refused(cloud_lock_text::pairing);
    const PairingSnapshot& live = **held;
    // Tested again because the vault call ran without the lock: a key must not be handed out after
    // a change of login or a move to a temporary connection.
    if (!same_login(live, copy) || live.temporary) return pair_refused(pair_text::account_changed);
    // The copy's key is the one that opened the check above.
    return *copy.key;
}

}  // namespace quorvel::desktop::cloud
