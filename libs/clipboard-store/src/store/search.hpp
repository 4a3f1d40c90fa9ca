#pragma once
// The history list's query: its checks, its parameters and the statements it runs.
#include <optional>
#include <string>
#include <vector>

#include "quorvel/model/results.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// How the full-text indexes take part in a search for a text.
enum class TextLookup {
    none,    // no search text
    scan,    // every item is checked (a text the index cannot take: a zero character, invalid UTF-8)
    phrase,  // three characters or more: the index's trigrams of the text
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
    // The search text's characters as the index and LIKE read them (U+FFFE and U+FFFF as U+FFFD).
    std::vector<char32_t> characters;
    std::string term_from;   // prefix: the index terms from this one ...
    std::string term_until;  // ... up to, not including, this one
    // The index finds exactly the items whose text, source, device or recognised text LIKE
    // matches, so no item needs the LIKE check.
    bool exact = false;
    // Where it does not, what it takes for the text's characters that LIKE does not is known
    // character by character (trigram_confusers): false for a text holding the end marker U+0001,
    // which the index also finds at the end of every value.
    bool confusers_known = false;
};

// Checks the filter (a known word, or an existing group id) and the length of the text.
Result<SearchPlan> plan_search(sqlite3* db, const HistoryQuery& query);

// "%" + the text with backslash, percent sign and underscore escaped by a backslash + "%".
std::string like_pattern(std::string_view text);

// Binds ?1..?5, as far as the statement has them.
void bind_condition(sqlite::Statement& stmt, const SearchPlan& plan);

// Runs the count and the page under `where`, a condition over items using the parameters above,
// as two statements.
Result<HistoryPage> run_search(sqlite3* db, const SearchPlan& plan, const std::string& where);

// The history list as search_history answers it.
Result<HistoryPage> run_planned_search(sqlite3* db, const SearchPlan& plan);

}  // namespace quorvel::store_detail
