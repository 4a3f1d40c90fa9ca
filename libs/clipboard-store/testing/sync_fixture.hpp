#pragma once
// Turning on an account that takes part in shared metadata, and reading what it queued.
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace quorvel::testing {

inline constexpr const char* test_owner = "env-0123:acct-1";
// Two groups' ids, "work" sorting before "home".
inline const std::string work_group_id = "group-0b7e1c9a-1111-4222-8333-444455550001";
inline const std::string home_group_id = "group-0b7e1c9a-1111-4222-8333-444455550002";

// "active_owner" = owner and, when `ready`, "metadata-ready:" + owner.
inline void activate_owner(HistoryStore& store, const std::string& owner = test_owner, bool ready = true) {
    set_sync_state_row(store, "active_owner", owner);
    if (ready) set_sync_state_row(store, "metadata-ready:" + owner, "1");
}

// Queued shared changes, oldest first, as "entity|base|due|payload".
inline std::vector<std::string> shared_outbox_rows(HistoryStore& store) {
    std::vector<std::string> rows;
    auto n = query_int(store, "SELECT COUNT(*) FROM shared_outbox");
    for (std::int64_t i = 0; i < n; ++i) {
        rows.push_back(
            query_text(store,
                       "SELECT entity || '|' || base || '|' || due || '|' || payload FROM shared_outbox"
                       " ORDER BY rowid LIMIT 1 OFFSET " +
                           std::to_string(i)));
    }
    return rows;
}

}  // namespace quorvel::testing
