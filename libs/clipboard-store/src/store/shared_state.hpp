#pragma once
// What the shared-metadata operations share inside the store: queuing one change, and the owner's
// current shared state (per entity, its newest queued change, else its cached revision).
#include <cstdint>
#include <set>
#include <string>

#include "quorvel/model/shared_payload.hpp"
#include "quorvel/store/history_store.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// enqueue_shared_change, answering whether a change was queued (false while no account takes part).
Result<bool> queue_shared_change(HistoryStore& store, const SharedPayload& payload, std::uint64_t delay_ms);

// apply_shared_record of one record, at `now`. With `groups` (the ids of every group here), the
// record's groups are looked up there instead of in the database, for callers that apply many
// records in a row.
Status apply_record(sqlite3* db, const SharedRecord& record, bool revive, const std::set<std::string>* groups,
                    std::int64_t now);

// The payload of every entity of the owner (?1) in its current shared state: the cached revisions
// of entities with nothing queued, then the newest queued change of each entity with queued ones.
inline constexpr const char* shared_state_payloads =
    "SELECT c.payload FROM shared_cache c WHERE c.owner = ?1 AND NOT EXISTS"
    " (SELECT 1 FROM shared_outbox o WHERE o.entity = c.entity AND o.owner = ?1)"
    " UNION ALL"
    " SELECT o.payload FROM shared_outbox o WHERE o.owner = ?1 AND NOT EXISTS"
    " (SELECT 1 FROM shared_outbox n WHERE n.entity = o.entity AND n.owner = ?1 AND n.rowid > o.rowid)";

}  // namespace quorvel::store_detail
