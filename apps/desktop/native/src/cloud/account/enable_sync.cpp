#include "cloud/account/enable_sync.hpp"

#include <algorithm>
#include <utility>

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/support/bytes.hpp"
#include "quorvel/support/try.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {
namespace {

// The reply's "check": the envelope the service holds, or null when the account has none.
Result<JsonValue> check_of(const JsonValue& reply) {
    if (!reply.is_object()) return fail(std::string(reply_text::invalid));
    auto found = reply.find("check");
    if (found == reply.end() || found->is_null()) return JsonValue();
    if (!found->is_object()) return fail(std::string(reply_text::invalid));
    return *found;
}

// The sync is on from here: the worker starts a fresh cycle with its refresh, heartbeat and pass.
void start_syncing(CloudState& state, CloudRuntime& runtime) {
    state.stop_requested.store(false);
    state.wake.wake();
    runtime.caught_up = false;
    runtime.auto_receive_was_on = false;
    const Instant now = runtime.services.clock->monotonic_now();
    runtime.devices_due = now;
    runtime.heartbeat_due = now;
}

// Turns sync on, all or nothing: the session with `key` (when given) and sync on first, then
// "active_owner" (by which the store queues captures for upload); a failed write puts the session
// back as it was, in memory and on disk. The status shows a failure as its last error. Should the
// saved session stay on after all, sync is off until the next start turns it on whole; the owner
// is never left set while sync is off, or captures made meanwhile would go up at the next enable.
Status commit_enabled(CloudState& state, CloudRuntime& runtime, const AppState& app, const std::string& scope,
                      const std::optional<std::string>& key) {
    Secrets& session = runtime.session;
    Secrets before = session;
    crypto::WipeOnExit wipe_before(before.key);
    if (key) {
        crypto::wipe_buffer(session.key);
        session.key = key;
    }
    session.enabled = true;
    // Either way back, the new copy of the key goes with `before` and is wiped.
    if (auto saved = save_secure_session(runtime); !saved) {
        std::swap(session, before);
        return shown_failure(state, runtime, std::move(saved.error()));
    }
    if (auto owned = write_sync_value(app, "active_owner", scope); !owned) {
        const CloudServices& services = runtime.services;
        Status undo =
            write_secure_session(*services.files, *services.protection, runtime.session_path, before);
        std::swap(session, before);
        return shown_failure(state, runtime, with_undo(std::move(owned.error()), undo));
    }
    return {};
}

Result<std::optional<std::string>> enable_temporary(CloudState& state, CloudRuntime& runtime,
                                                    const AppState& app, bool key_given) {
    if (key_given) return fail(std::string(account_text::temporary_key));
    QUORVEL_TRY(sync_rpc(runtime, "head", JsonValue::object()));
    QUORVEL_TRY(commit_enabled(state, runtime, app, format_account_scope(runtime), std::nullopt));
    start_syncing(state, runtime);
    runtime.status.last_error.reset();
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return std::optional<std::string>();
}

}  // namespace

Result<std::optional<std::string>> enable_cloud_sync(CloudState& state, CloudRuntime& runtime,
                                                     const AppState& app,
                                                     const std::optional<std::string>& typed) {
    Secrets& session = runtime.session;
    if (auto refusal = service_refusal(runtime.endpoints)) return fail(std::move(*refusal));
    if (session.owner.empty()) return fail(std::string(account_text::sign_in_first));
    // The typed key's copies here are wiped when the call ends, whatever path leaves it.
    std::string given;
    crypto::WipeOnExit wipe_given(given);
    if (typed) given = trim_white_space(*typed);
    if (session.temporary) return enable_temporary(state, runtime, app, !given.empty());

    QUORVEL_TRY_ASSIGN(JsonValue vault, sync_rpc(runtime, "vault", JsonValue::object()));
    QUORVEL_TRY_ASSIGN(JsonValue stored, check_of(vault));
    std::string key;
    crypto::WipeOnExit wipe_key(key);  // the runtime keeps its own copy; this one goes
    bool created = false;
    if (!given.empty()) {
        key = given;
    } else if (session.key) {
        key = *session.key;
    } else if (stored.is_null()) {
        key = crypto::new_recovery_key();
        created = true;
    } else {
        return fail(std::string(account_text::vault_exists));
    }
    QUORVEL_TRY(crypto::parse_recovery_key(key));
    const std::string context = vault_check_context(runtime.session.owner);
    QUORVEL_TRY_ASSIGN(std::string sealed,
                       crypto::seal_envelope(key, as_bytes(cloud_constants::vault_label), as_bytes(context)));
    QUORVEL_TRY_ASSIGN(JsonValue check, read_json_text(sealed));
    QUORVEL_TRY_ASSIGN(JsonValue confirmed,
                       sync_rpc(runtime, "vault", JsonValue{{"check", std::move(check)}}));
    QUORVEL_TRY_ASSIGN(JsonValue held, check_of(confirmed));
    QUORVEL_TRY_ASSIGN(crypto::SecretBytes label,
                       crypto::open_envelope(key, compact_json(held), as_bytes(context)));
    if (label.view().size() != cloud_constants::vault_label.size() ||
        !std::equal(label.view().begin(), label.view().end(), cloud_constants::vault_label.begin()))
        return fail(std::string(account_text::key_mismatch));
    // The account's check now seals a key made here that no other device holds: keep it from here
    // on, so that a failure below (the head, the store) cannot lose it and lock the account out.
    if (created) {
        session.key = key;
        QUORVEL_TRY(save_secure_session(runtime));
    }
    QUORVEL_TRY_ASSIGN(JsonValue head, sync_rpc(runtime, "head", JsonValue::object()));
    const std::string* cursor = string_member(head, "cursor");
    if (!cursor) return fail(std::string(account_text::bad_cursor));
    // A scope that synced here before goes on from its own cursor.
    const std::string scope = format_account_scope(runtime);
    const std::string cursor_key = std::string(cursor_key_prefix) + scope;
    QUORVEL_TRY_ASSIGN(std::optional<std::string> kept, read_sync_value(app, cursor_key));
    if (!kept) QUORVEL_TRY(write_sync_value(app, cursor_key, *cursor));
    QUORVEL_TRY(commit_enabled(state, runtime, app, scope, key));
    start_syncing(state, runtime);
    runtime.status.state = std::string(status_text::connecting);
    runtime.status.last_error.reset();
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    if (created) return std::optional<std::string>(std::move(key));
    return std::optional<std::string>();
}

}  // namespace quorvel::desktop::cloud
