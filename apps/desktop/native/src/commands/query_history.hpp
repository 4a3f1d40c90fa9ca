#pragma once
// "query_history" {query}: one page of the history list for a HistoryQuery.
#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view query_failed_text = "查询失败，请重试";

void start_query_history(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
