#pragma once
// Telling the page of a change that is already stored. Some commands answer "刷新失败" when the
// event cannot be sent, so the user knows the list on screen is stale; the others ignore it.
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "commands/frame.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view refresh_failed_text = "刷新失败";

// Emits `event` with a null payload; `answer` when it was sent, else "刷新失败" (the change stays).
inline CommandAnswer answer_after_event(App& app, std::string_view event, CommandAnswer answer) {
    if (!app.emit(event)) return CommandAnswer::error(std::string(refresh_failed_text));
    return answer;
}

}  // namespace quorvel::desktop::commands
