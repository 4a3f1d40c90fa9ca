#pragma once
// How this device's own favourites and groups meet the shared state of an account: seeding it once
// (the device that initialises the account's shared metadata), adopting it once (every device),
// and fetching again the item events of items that the shared state keeps but this device lacks.
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Once per owner: opens the shared-change queue ("metadata-ready:" = "seeding", unless already
// set) and queues the group list and the record (with the content, when no upload of it is
// pending) of every live favourite and grouped item, then marks the owner seeded; all in one
// transaction. A later call does nothing.
Status seed_shared_metadata(HistoryStore& store, std::string_view owner);

// Once per owner, in one transaction: backs up the local favourites and groups (the first backup
// stays), clears them, marks the owner adopted ("metadata-ready:" = "1") and rebuilds groups and
// items from the shared state, which includes this device's own queued changes. Items that were a
// favourite or grouped before stay out of the age purge, whatever the shared state makes of them.
// After the first adoption a call does nothing. Two shared groups whose names differ only in case
// fail it, and the device stays unadopted.
Status adopt_shared_metadata(HistoryStore& store, std::string_view owner);

// The item events to fetch again: one per backfill marker of the owner whose item the shared
// state keeps but which has no live item here, each the event as recorded with
// "_expectedFingerprint" set to the item's fingerprint, and with its received-event marker
// removed so that it is taken in again. Markers of items that are back, or no longer kept, are
// removed. All in one transaction. A marker that does not read fails the call
// ("Missing backfill identity" without a fingerprint, "Missing backfill event" without an event id).
Result<std::vector<std::string>> pending_backfill_events(HistoryStore& store, std::string_view owner);

}  // namespace quorvel
