#pragma once
// The one way items enter the history: a clipboard change captured here, a text made from
// recognised text, or an item received from another device. Everything a capture writes happens in
// one transaction.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvel/model/item.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Where a received item came from.
struct RemoteOrigin {
    std::string owner;                    // the account scope it was received for
    std::string cursor;                   // the service's position of the event, decimal text
    std::optional<std::string> event_id;  // the received event, when the sync pass has one
};

// Stores the item, or refreshes and revives the row with the same fingerprint, with its formats
// and image; keeps the recent-capture record, the shared metadata, the received-event markers and,
// for a local capture, the upload queue. A format name that is not UTF-8 is refused
// ("Clipboard format name is not valid UTF-8", invalid_input) before anything is written.
Status capture_item(HistoryStore& store, const ClipboardItem& item,
                    const std::optional<RemoteOrigin>& origin);
Status capture_local_item(HistoryStore& store, const ClipboardItem& item);
Status capture_remote_item(HistoryStore& store, const ClipboardItem& item, std::string_view owner,
                           std::string_view cursor, std::optional<std::string_view> event_id);

// The id of the item (live or deleted) with this fingerprint.
Result<std::string> find_item_by_fingerprint(HistoryStore& store, std::string_view fingerprint);

struct ItemOrigin {
    std::string source;
    std::string source_id;
    std::string device;
    friend bool operator==(const ItemOrigin&, const ItemOrigin&) = default;
};
Result<ItemOrigin> load_item_origin(HistoryStore& store, std::string_view id);

// The value of "active_owner"; no row is the database's no-row failure.
Result<std::string> load_active_owner(HistoryStore& store);

}  // namespace quorvel
