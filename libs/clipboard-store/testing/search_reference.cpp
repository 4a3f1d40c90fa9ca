#include "search_reference.hpp"

#include <cstdio>

#include "../src/store/search.hpp"

namespace quorvel::testing {

// The general condition of the history list over the tables the full-text indexes are made from:
// an item matches by its text, source or device, or by the text recognised in it, each under the
// LIKE pattern with backslash as escape.
const char* const reference_condition =
    "items.deleted_at IS NULL"
    " AND (?1 = 'all' OR (?1 = 'saved' AND items.favorite = 1) OR items.kind = ?1"
    " OR EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = items.id AND g.group_id = ?1))"
    " AND (?2 = ''"
    " OR items.text LIKE ?3 ESCAPE '\\' OR items.source LIKE ?3 ESCAPE '\\' OR items.device LIKE ?3 ESCAPE "
    "'\\'"
    " OR items.id IN (SELECT item_id FROM item_ocr WHERE text LIKE ?3 ESCAPE '\\'))"
    " AND (?4 IS NULL OR items.source_id = ?4)"
    " AND (?5 IS NULL OR items.device = ?5)";

Result<HistoryPage> search_history_reference(HistoryStore& store, const HistoryQuery& query) {
    using namespace store_detail;
    auto plan = plan_search(store.connection(), query);
    if (!plan) return std::unexpected(plan.error());
    return run_search(store.connection(), *plan, reference_condition);
}

std::string shown_text(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace quorvel::testing
