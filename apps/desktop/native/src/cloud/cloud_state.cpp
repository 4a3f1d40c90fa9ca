#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

Status load_cloud_state(App&, const std::filesystem::path&, const AppState&) {
    return fail("cloud sync is not part of this build");
}

Status wake_sync_worker(App& app) {
    if (!app.cloud_state()) return fail(std::string(not_started_text));
    return {};
}

void set_pair_activity(App&, bool) {}

}  // namespace quorvel::desktop::cloud
