/*
 * Answers yes-or-no questions about an owner's shared records without writing to the store. The
 * first looks at cached revisions alone, while the two checks by fingerprint use
 * latest_shared_payload, so a queued change overrides the cache there.
 */
#include "quorvel/store/shared_checks.hpp"

#include "quorvel/store/shared_changes.hpp"
#include "sqlite.hpp"

namespace quorvel {

// A record counts when it is not deleted and is a favourite or names a group present here. A local
// item that is marked deleted does not match it.
Result<bool> has_unmatched_shared_records(HistoryStore& store, std::string_view owner) {
    return sqlite::exists(
        store.connection(),
        "SELECT 1 FROM shared_cache c WHERE c.owner = ?1"
        " AND json_extract(c.payload, '$.kind') = 'record'"
        " AND json_extract(c.payload, '$.deleted') = 0"
        " AND (json_extract(c.payload, '$.favorite') = 1 OR EXISTS (SELECT 1 FROM"
        " json_each(c.payload, '$.groupIds') j JOIN groups g ON g.id = j.value))"
        " AND NOT EXISTS (SELECT 1 FROM items i WHERE"
        " i.fingerprint = json_extract(c.payload, '$.fingerprint') AND i.deleted_at IS NULL)",
        owner);
}

// No payload, or one that is not a record, gives false.
Result<bool> shared_record_deleted(HistoryStore& store, std::string_view owner,
                                   std::string_view fingerprint) {
    QUORVEL_TRY_ASSIGN(auto latest, latest_shared_payload(store, owner, fingerprint));
    const auto* record = latest ? std::get_if<SharedRecord>(&*latest) : nullptr;
    return record && record->deleted;
}

// Groups missing here keep nothing, as in apply_record.
Result<bool> shared_metadata_keeps_item(HistoryStore& store, std::string_view owner,
                                        std::string_view fingerprint) {
    QUORVEL_TRY_ASSIGN(auto latest, latest_shared_payload(store, owner, fingerprint));
    const auto* record = latest ? std::get_if<SharedRecord>(&*latest) : nullptr;
    if (!record || record->deleted) return false;
    if (record->favorite) return true;
    QUORVEL_TRY_ASSIGN(
        auto exists,
        sqlite::Statement::prepare(store.connection(), "SELECT EXISTS (SELECT 1 FROM groups WHERE id = ?1)"));
    for (const std::string& group_id : record->group_ids) {
        bool found = false;
        QUORVEL_TRY(exists.bind_all(group_id).row(found));
        if (found) return true;
        // The statement is reused, so it is reset before the next id is bound.
        exists.reset();
    }
    return false;
}

}  // namespace quorvel
