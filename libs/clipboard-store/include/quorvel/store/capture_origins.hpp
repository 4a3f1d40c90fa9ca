#pragma once
// The earliest known origin of each content per account, kept in the sync bookkeeping and copied
// onto the matching history item (its source, application, device and creation time).
#include <string_view>

#include "quorvel/model/capture_origin.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Keeps `origin` when no origin of its content is stored for the owner or the stored one is
// strictly later, and gives it to the item of that content (live or deleted) unless the item was
// created earlier; both in one transaction. An equally early or earlier stored origin stays and
// nothing changes. A stored origin that does not read fails with the reader's text.
Status record_capture_origin(HistoryStore& store, std::string_view owner, const CaptureOrigin& origin);

// Gives the stored origin of the content, if any, to its item (unless the item was created
// earlier), so that an origin that came before its item still reaches it.
Status apply_recorded_origin(HistoryStore& store, std::string_view owner, std::string_view fingerprint);

}  // namespace quorvel
