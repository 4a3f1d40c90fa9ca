#pragma once
// "hide_panel": hides the panel on the main thread from the command's own task (no blocking job,
// no lock), answering null, or "无法隐藏窗口" when the panel could not be hidden.
#include <string_view>

#include "app/app.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view hide_failed_text = "无法隐藏窗口";

void start_hide_panel(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
