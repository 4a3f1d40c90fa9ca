#pragma once
// The history list's query: its checks, its parameters and the statements it runs.
#include <optional>
#include <string>

#include "quorvel/model/results.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// The checked and prepared form of a HistoryQuery.
struct SearchPlan {
    std::string filter;
    std::string search_text;                 // trimmed
    std::string like_pattern;                // "%" + escaped text + "%"
    std::optional<std::string> match_query;  // trigram phrase, when the index can answer
    std::optional<std::string> source;
    std::optional<std::string> device;
    HistoryCursor cursor;
    std::int64_t page_size = 0;
};

// Checks the filter (a known word, or an existing group id) and the length of the text.
Result<SearchPlan> plan_search(sqlite3* db, const HistoryQuery& query);

// "%" + the text with backslash, percent sign and underscore escaped by a backslash + "%".
std::string like_pattern(std::string_view text);

// Binds ?1..?5 and, where the statement has them, ?9 (the trigram phrase).
void bind_condition(sqlite::Statement& stmt, const SearchPlan& plan);

// Runs the count and the page under `where`, a condition over items using the parameters above:
// as two statements, or (`one_pass`) as one that finds the matching rows once.
Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where, bool one_pass);

}  // namespace quorvel::store_detail
