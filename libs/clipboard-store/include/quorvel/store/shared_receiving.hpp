#pragma once
// The receiving side of shared metadata: one revision of an entity from the hosted service is
// recorded, settled against this device's own queued changes of the entity, and (once this
// device has adopted the shared state) brought into the local groups and items.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/model/shared_payload.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// In one transaction, after the payload has passed validate_shared_payload (its text otherwise, and
// nothing written):
//  - a queued change whose id is `operation` is confirmed: it and the entity's older queued changes
//    go; otherwise queued changes of the entity built on an older revision are dropped, and the
//    received state wins;
//  - the cache keeps the revision unless it holds a higher one;
//  - for an item record, the backfill marker is removed when the record is a deletion, and written
//    when `event` (the JSON text of the event object, as received) is given;
//  - with `apply`, the local groups and items are rebuilt from the owner's shared state, and the
//    item is brought back when the entity was a tombstone or its local changes were dropped;
//  - `cursor`, when given, raises "metadata-cursor:" + owner, never lowering it.
// `event` must be a JSON object (invalid_input otherwise, nothing written).
Status apply_shared_revision(HistoryStore& store, std::string_view owner, const SharedPayload& payload,
                             std::int64_t revision, std::string_view operation,
                             std::optional<std::string_view> cursor, bool apply,
                             std::optional<std::string_view> event);

// Makes the local group list (when the shared state holds one) and every item's favourite,
// deletion and group links follow the owner's shared state. Runs inside the caller's transaction.
// After a rebuild for the same owner it re-applies only the contents whose item or shared payload
// changed since, unless the group list changed; the state is the same either way. A payload it
// reads that does not read, or two shared groups whose names differ only in case, fail it.
Status rebuild_groups_from_shared(HistoryStore& store, std::string_view owner);

}  // namespace quorvel
