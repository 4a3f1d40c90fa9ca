#pragma once
// Turning sync off, and signing out, which works without a network: the disconnect report and the
// sign-out request are tried and their outcomes ignored. The account, its cookie and the recovery
// key stay unless `logout`, so that sync can be turned on again without typing the key.
#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

// Takes the locks itself: a stop is requested and the worker woken first, with no lock held, so a
// running pass ends early and frees the CloudRuntime lock; the store stops queueing uploads
// ("active_owner" emptied under the AppRuntime lock) before the CloudRuntime lock is taken.
Status disable_cloud_sync(CloudState& state, const AppState& app, bool logout);

}  // namespace quorvel::desktop::cloud
