#pragma once
// "get_runtime_status": what the footer and the settings page show of the running program (capture
// state, last error, the shortcut in force) and of the system it runs on.
#include <expected>
#include <string>

#include "app/app.hpp"
#include "platform/api/shell.hpp"
#include "quorvel/model/results.hpp"

namespace quorvel::desktop::commands {

// Copies the status under the AppRuntime lock ("状态锁不可用" when it is unusable). The platform and
// the storage protection are the platform layer's own words, so no build claims a system or a key
// store it does not use.
std::expected<RuntimeStatus, std::string> read_runtime_status(App& app, const AppState& state);

void start_get_runtime_status(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
