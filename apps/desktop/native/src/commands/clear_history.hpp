#pragma once
// "clear_history" {} removes every live item that is neither a favourite nor in a group and answers
// a token for its undo; "undo_clear_history" {token} brings those items back within 10 s. Only the
// latest clear that removed something can be undone; its record lives in AppRuntime.pending_clear
// and never on disk, so a restart ends every pending undo.
#include <string_view>

#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view clear_failed_text = "清理失败，请重试";
inline constexpr std::string_view clear_undo_expired_text = "撤销期限已过";
inline constexpr std::string_view clear_replaced_text = "这次操作已不能撤销";
// A clear's undo token expires this long after the clear.
inline constexpr std::int64_t clear_token_lifetime_ms = 10'000;

void start_clear_history(App& app, platform::Invocation invocation);
void start_undo_clear_history(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
