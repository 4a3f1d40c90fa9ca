#pragma once
// The end of a temporary connection by the clock: the first step of every cycle of "cloud-sync".
// Once the grant's time is over (also after the service reported it ended, which sets its expiry
// to 0), the session is emptied and saved, the store stops queueing for the account, the
// account's device list is dropped, and the status says why.
#include "app/app_state.hpp"
#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;

// With the CloudRuntime lock held; reports nothing, its saves are best effort (a failed one is
// done again by the first cycle after a restart).
void check_grant_owner(CloudState& state, CloudRuntime& runtime, const AppState& app);

}  // namespace quorvel::desktop::cloud
