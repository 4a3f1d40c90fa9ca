#pragma once
// The history list's query: its checks, its parameters and the statements it runs.
#include <optional>
#include <string>

#include "quorvel/model/results.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// How the full-text indexes take part in a search for a text.
enum class TextLookup {
    none,    // no search text
    scan,    // every item is checked (a text the index cannot take: a zero character, invalid UTF-8)
    phrase,  // three characters or more: a trigram phrase query
    prefix,  // one or two characters: the index terms that start with the folded text
    check,   // the rows are chosen otherwise, and each is checked with LIKE
};

// The checked and prepared form of a HistoryQuery.
struct SearchPlan {
    std::string filter;
    std::string search_text;   // trimmed
    std::string like_pattern;  // "%" + escaped text + "%"
    std::optional<std::string> source;
    std::optional<std::string> device;
    HistoryCursor cursor;
    std::int64_t page_size = 0;

    TextLookup lookup = TextLookup::none;
    std::string match_query;  // phrase: the FTS5 phrase of the text (?9)
    std::string term_from;    // prefix: the index terms from this one ...
    std::string term_until;   // ... up to, not including, this one
    std::string candidates;   // prefix: the rows those terms are found in, as a JSON array (?12)
    // The index finds exactly the items whose text, source, device or recognised text LIKE
    // matches, so no item needs the LIKE check.
    bool exact = false;
};

// Checks the filter (a known word, or an existing group id) and the length of the text.
Result<SearchPlan> plan_search(sqlite3* db, const HistoryQuery& query);

// "%" + the text with backslash, percent sign and underscore escaped by a backslash + "%".
std::string like_pattern(std::string_view text);

// Binds ?1..?5 and, where the statement has them, ?9 and ?12 (the index lookups).
void bind_condition(sqlite::Statement& stmt, const SearchPlan& plan);

// Runs the count and the page under `where`, a condition over items using the parameters above,
// as two statements.
Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where);

// The history list as search_history answers it.
Result<HistoryPage> run_planned_search(sqlite3* db, const SearchPlan& plan);

}  // namespace quorvel::store_detail
