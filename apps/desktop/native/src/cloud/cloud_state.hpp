#pragma once
// What start-up, the dispatcher and the capture worker need of the cloud sync client. The client
// itself is not part of this build yet: load_cloud_state fails, no CloudState is registered, and
// everything that needs one answers that the cloud component did not start.
#include <filesystem>
#include <string_view>

#include "app/app.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::string_view not_started_text = "云端组件未启动";
inline constexpr std::string_view not_started_restart_text = "云端组件未启动，请退出后重试";

// Builds and registers CloudState and starts "cloud-sync"; the error's text follows
// "Cloud initialization unavailable: " on the standard error stream.
Status load_cloud_state(App& app, const std::filesystem::path& data_folder, const AppState& state);

// Wakes "cloud-sync" without waiting; "云端组件未启动" when no CloudState is registered.
Status wake_sync_worker(App& app);

// Counts an opened (true) or closed (false) pairing screen, never below zero, and wakes
// "cloud-sync". The caller makes sure a CloudState is registered.
void set_pair_activity(App& app, bool active);

}  // namespace quorvel::desktop::cloud
