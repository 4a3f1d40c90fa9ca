#pragma once
// The outgoing side of favourite-and-group metadata: local changes queued per account and entity
// with their base revisions, the item's content queued when shared metadata starts keeping it, and
// one received record applied to the local item. Every operation runs inside its caller's
// transaction and opens none of its own.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvel/model/shared_payload.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Queues one change for the active owner, due after `delay_ms`; does nothing while no account
// takes part in shared metadata.
Status enqueue_shared_change(HistoryStore& store, const SharedPayload& payload, std::uint64_t delay_ms);

// Builds the item's shared record from its row and queues it; queues the item's content for upload
// when the record keeps the item and no upload of it is pending.
Status enqueue_item_record(HistoryStore& store, std::string_view item_id, bool deleted,
                           std::string_view reason, std::uint64_t delay_ms);

// Queues the whole group list.
Status enqueue_groups_snapshot(HistoryStore& store);

// The newest payload of entity "item:" + fingerprint for the owner: the last queued change, else
// the cached revision.
Result<std::optional<SharedPayload>> latest_shared_payload(HistoryStore& store, std::string_view owner,
                                                           std::string_view fingerprint);

// Gives the local item with the record's fingerprint the record's favourite flag, groups and
// deletion; a group snapshot changes nothing.
Status apply_shared_record(HistoryStore& store, const SharedPayload& payload, bool revive);

}  // namespace quorvel
