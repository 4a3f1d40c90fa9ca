#pragma once
// The queue of item contents waiting to be uploaded for an account, oldest first. A row is
// encrypted once and then always sent with that same envelope, until the service accepts it.
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

struct QueuedUpload {
    std::string id;
    std::string payload;                  // the CapturePayload's JSON text
    std::optional<std::string> envelope;  // the sealed payload, once made
    friend bool operator==(const QueuedUpload&, const QueuedUpload&) = default;
};

// The owner's oldest queued upload; none when the owner has none.
Result<std::optional<QueuedUpload>> next_sync_outbox(HistoryStore& store, std::string_view owner);

// Stores the envelope of the row only while it has none: a row keeps its first envelope. An id that
// names no row changes nothing; both are success.
Status set_sync_outbox_envelope(HistoryStore& store, std::string_view id, std::string_view envelope);

// Removes the owner's row once the service has accepted it; no such row is success.
Status delete_sync_outbox(HistoryStore& store, std::string_view owner, std::string_view id);

}  // namespace quorvel
