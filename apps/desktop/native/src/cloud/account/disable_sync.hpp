#pragma once
// Turning sync off, and signing out, which works without a network: the disconnect report and the
// sign-out request are tried within a few seconds and what could not be told shows as the status's
// last error. The account, its cookie and the recovery key stay unless `logout`, so that sync can
// be turned on again without typing the key.
#include <chrono>
#include <string_view>

#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

namespace disable_text {
inline constexpr std::string_view disconnect_untold = "未能通知云端本机已断开";
inline constexpr std::string_view sign_out_untold = "未能通知云端退出登录";
}  // namespace disable_text

// What the two requests may take together: the command ends soon without a network.
inline constexpr std::chrono::seconds disable_network_budget{5};

// Takes the locks itself: a stop is requested and the worker woken first, with no lock held, so a
// running pass ends early and frees the CloudRuntime lock. It completes or leaves the state as it
// was: "active_owner" is emptied (the store stops queueing uploads) and the new session saved
// before anything else changes, and a failure of either puts back what was written, lowers the
// stop request again and shows the failure as the status's last error. Should putting back the
// owner fail too, the error says so and sync stays on without queueing new captures until the
// next start sets the owner from the saved session.
Status disable_cloud_sync(CloudState& state, const AppState& app, bool logout);

}  // namespace quorvel::desktop::cloud
