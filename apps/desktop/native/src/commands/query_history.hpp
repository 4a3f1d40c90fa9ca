#pragma once
// "query_history" {query}: one page of the history list for a HistoryQuery. A query for a first
// page (no cursor) supersedes every earlier one: the page drops their answers, so a search still
// running for one of them stops at once and frees the store for the newer search and for the
// captures waiting behind it. Queries for later pages are never stopped.
#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view query_failed_text = "查询失败，请重试";
// The answer of a first-page query whose search a newer one superseded (the page drops it).
inline constexpr std::string_view query_superseded_text = "查询已被更新的搜索取代";

void start_query_history(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
