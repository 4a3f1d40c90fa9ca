/*
 * Hands out the held recovery key as text or onto the clipboard, and rewinds the sync cursor so
 * that the worker fetches the history again. Copying takes the key through the export, so both
 * refuse in the same cases.
 */
#include "cloud/account/recovery_key_access.hpp"

#include "clipboard/write_back.hpp"
#include "cloud/account/cloud_jobs.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

Result<std::string> export_recovery_key(const CloudRuntime& runtime) {
    if (runtime.session.temporary) return fail(std::string(account_text::temporary_no_export));
    if (!runtime.session.key) return fail(std::string(account_text::no_key));
    return *runtime.session.key;
}

Status copy_recovery_key(App& app, const CloudRuntime& runtime, const AppState& app_state) {
    QUORVEL_TRY_ASSIGN(std::string key, export_recovery_key(runtime));
    crypto::WipeOnExit wipe(key);
    // Held from before the clipboard write until own_clipboard_write is set, so that code taking
    // this lock cannot run between the two and find the key on the clipboard without its mark.
    auto locked = app_state.runtime->lock();
    if (!locked) return fail(std::string(lock_text::data));
    // A DWORD of zero, as the exclusion format holds on Windows; only its presence counts.
    FormatMap formats{{std::string(platform::format::exclude_from_monitoring), Bytes(4, 0)}};
    clipboard::ClipboardPort port = clipboard::clipboard_port(app);
    auto written = clipboard::write_clipboard_item(port, key, formats, std::nullopt);
    if (!written) return fail(std::string(account_text::copy_failed));
    (*locked)->own_clipboard_write = *written;
    return {};
}

Status request_history_download(CloudState& state, CloudRuntime& runtime, const AppState& app) {
    // Without a service no pass would ever take the download up and end it.
    if (auto refusal = service_refusal(runtime.endpoints)) return fail(std::move(*refusal));
    if (!runtime.session.enabled) return fail(std::string(account_text::enable_first));
    if (runtime.status.history_downloading) return {};
    const std::string key = std::string(cursor_key_prefix) + format_account_scope(runtime);
    // The cursor is written first: if that fails, caught_up and the download flag are unchanged
    // and the request can be repeated. The scope is part of the key, so under a temporary grant
    // only that connection's cursor goes back to "0".
    QUORVEL_TRY(write_sync_value(app, key, "0"));
    runtime.caught_up = false;
    runtime.status.history_downloading = true;
    runtime.status.history_error.reset();
    emit_cloud_status(state, runtime);
    state.wake.wake();
    return {};
}

}  // namespace quorvel::desktop::cloud
