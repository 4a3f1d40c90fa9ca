#pragma once
// The sending side of shared metadata: which queued change goes out next, its sealed form stored
// once before the first send, and whether anything is queued.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

struct DueSharedChange {
    std::string id;  // the operation id sent with the change
    std::string entity;
    std::int64_t base = 0;
    std::string payload;  // the SharedPayload's JSON text
    std::optional<std::string> envelope;
    friend bool operator==(const DueSharedChange&, const DueSharedChange&) = default;
};

// The oldest due change among the owner's entities whose oldest queued change is due: an entity's
// later changes wait behind its first one, due or not.
Result<std::optional<DueSharedChange>> next_due_shared_change(HistoryStore& store, std::string_view owner);

// Stores the change's sealed form only while it has none; an id that names no row changes nothing.
Status set_shared_outbox_envelope(HistoryStore& store, std::string_view id, std::string_view envelope);

// Whether the owner has any queued change.
Result<bool> has_shared_outbox(HistoryStore& store, std::string_view owner);

// Whether the owner has a queued change of the item "item:" + fingerprint.
Result<bool> has_pending_item_change(HistoryStore& store, std::string_view owner,
                                     std::string_view fingerprint);

}  // namespace quorvel
