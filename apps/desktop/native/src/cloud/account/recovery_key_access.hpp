#pragma once
// The recovery key shown or copied, and the request for the account's whole history. Each runs
// with the CloudRuntime lock held by the caller. The key is never logged: it leaves only as the
// command's answer or onto the clipboard.
#include <string>

#include "app/app.hpp"
#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

// The held key; refused on a temporary connection (even when a key is also held) and without one.
Result<std::string> export_recovery_key(const CloudRuntime& runtime);

// The key onto the clipboard as plain text with the exclusion format (on Linux the password-manager
// hint "secret"), so other clipboard managers do not record it, and recorded as the program's own
// write, so the capture worker skips it: it never enters the history nor sync.
Status copy_recovery_key(App& app, const CloudRuntime& runtime, const AppState& app_state);

// Makes the sync pass download the account's history from the start: its cursor "0", the
// historyDownloading flag raised, the worker woken. Nothing changes while a download runs.
Status request_history_download(CloudState& state, CloudRuntime& runtime, const AppState& app);

}  // namespace quorvel::desktop::cloud
