#pragma once
// Turning sync on for the signed-in account. Everything that leaves the device is sealed under the
// recovery key, so every device of an account must hold the same key: the account's vault check (a
// fixed label sealed under the first device's key, kept by the service, the first one stored staying
// for good) proves it. The first device makes the key and the check; later ones type the key, still
// hold it, or received it by pairing. A temporarily connected device proves its grant instead.
// Runs with the CloudRuntime lock held by the caller.
#include <optional>
#include <string>

#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

// The result is the new key's text when this call created the account's recovery key, else
// nothing. `typed` counts only when it is not blank; it is used trimmed. A key made here is held
// (and saved) as soon as the service keeps its check, also when a later step fails.
Result<std::optional<std::string>> enable_cloud_sync(CloudState& state, CloudRuntime& runtime,
                                                     const AppState& app,
                                                     const std::optional<std::string>& typed);

}  // namespace quorvel::desktop::cloud
