#pragma once
// The history search in the unindexed form of its condition: one general statement pair that
// matches the LIKE pattern against every item's text, source and device and every recognised text.
// The store answers with specialised, index-driven statements; tests and benchmarks hold them to
// exactly this statement's results.
#include "quorvel/store/reading.hpp"

namespace quorvel::testing {

Result<HistoryPage> search_history_reference(HistoryStore& store, const HistoryQuery& query);

// The general condition, for plan inspection.
extern const char* const reference_condition;

}  // namespace quorvel::testing
