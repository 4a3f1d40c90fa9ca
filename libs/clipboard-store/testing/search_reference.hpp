#pragma once
// The history search in the unindexed form of its condition: one general statement pair that
// matches the LIKE pattern against every item's text, source and device and every recognised text.
// The store answers with specialised, index-driven statements; tests and benchmarks hold them to
// exactly this statement's results.
#include <string>
#include <string_view>

#include "quorvel/store/reading.hpp"

namespace quorvel::testing {

Result<HistoryPage> search_history_reference(HistoryStore& store, const HistoryQuery& query);

// The general condition, for plan inspection.
extern const char* const reference_condition;

// A search text as a label: bytes outside printable ASCII as \xNN.
std::string shown_text(std::string_view text);

}  // namespace quorvel::testing
