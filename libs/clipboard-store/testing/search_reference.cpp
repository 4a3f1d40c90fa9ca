#include "search_reference.hpp"

#include "../src/store/search.hpp"

namespace quorvel::testing {

const char* const reference_condition =
    "items.deleted_at IS NULL"
    " AND (?1 = 'all' OR (?1 = 'saved' AND items.favorite = 1) OR items.kind = ?1"
    " OR EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = items.id AND g.group_id = ?1))"
    " AND (?2 = ''"
    " OR items.rowid IN (SELECT rowid FROM items_fts WHERE text LIKE ?3 ESCAPE '\\'"
    " OR source LIKE ?3 ESCAPE '\\' OR device LIKE ?3 ESCAPE '\\')"
    " OR items.id IN (SELECT item_id FROM item_ocr WHERE rowid IN"
    " (SELECT rowid FROM ocr_fts WHERE text LIKE ?3 ESCAPE '\\')))"
    " AND (?4 IS NULL OR items.source_id = ?4)"
    " AND (?5 IS NULL OR items.device = ?5)";

Result<HistoryPage> search_history_reference(HistoryStore& store, const HistoryQuery& query) {
    using namespace store_detail;
    auto plan = plan_search(store.connection(), query);
    if (!plan) return std::unexpected(plan.error());
    plan->match_query.reset();
    return run_search(store.connection(), *plan, reference_condition, /*one_pass=*/false);
}

}  // namespace quorvel::testing
