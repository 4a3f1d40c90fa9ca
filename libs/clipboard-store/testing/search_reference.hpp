#pragma once
// The history search in the unindexed form of its condition: one general statement pair that
// matches LIKE patterns against the full-text tables' columns. The store answers with specialised,
// index-driven statements; tests and benchmarks hold them to exactly this statement's results.
#include "quorvel/store/reading.hpp"

namespace quorvel::testing {

Result<HistoryPage> search_history_reference(HistoryStore& store, const HistoryQuery& query);

// The general condition, for plan inspection.
extern const char* const reference_condition;

}  // namespace quorvel::testing
