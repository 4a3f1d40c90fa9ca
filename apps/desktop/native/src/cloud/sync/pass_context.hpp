#pragma once
// What the stages of one sync pass share while they receive the pulled events.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "cloud/sync/upload.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;
struct CloudRuntime;

struct PassContext {
    CloudState& state;
    CloudRuntime& runtime;
    const AppState& app;
    std::string scope;
    bool history_download = false;
    std::uint64_t newest_live_cursor = 0;  // the newest event meant for the clipboard
    std::optional<DuplicateMatch> duplicate;
    bool changed = false;  // something was stored, recorded or finished
};

}  // namespace quorvel::desktop::cloud
