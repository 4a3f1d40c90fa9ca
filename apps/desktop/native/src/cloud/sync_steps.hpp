#pragma once
// The steps of a cycle of "cloud-sync" that the worker drives but does not define: the temporary
// grant's check, the device refresh (with the heartbeat) and the sync pass. Each runs with the
// CloudRuntime lock held and may take the AppRuntime lock after it. A failure's text becomes the
// status's; the pass watches pass_must_stop (a stop request, a pairing screen that holds sync
// back, a command waiting for the lock) and ends early with gave_way_failure() when it says so,
// which is no failure; any other error is one, whatever else is going on.
#include <functional>

#include "app/app_state.hpp"
#include "cloud/cloud_runtime.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;

struct SyncSteps {
    std::function<void(CloudState&, CloudRuntime&, const AppState&)> check_grant;
    std::function<Status(CloudState&, CloudRuntime&, const AppState&)> refresh_devices;
    std::function<Status(CloudState&, CloudRuntime&, const AppState&)> sync_pass;
};

// The steps of this build: the temporary grant's check, the device refresh, and the sync pass with
// its favourites-and-groups stage.
SyncSteps default_sync_steps();

}  // namespace quorvel::desktop::cloud
