#pragma once
// The two sync queues as databases written before filing a shared change had its indexes: no
// index of shared_outbox by entity, and a sync_outbox without the item_id column (and its index),
// whose payload alone names the item.
#include "quorvel/store/history_store.hpp"

namespace quorvel::testing {

// Turns the queues of an open store into that form, rows and all, in one transaction; the store's
// next opening brings them back. Aborts the test program on failure.
void install_previous_queue_form(HistoryStore& store);

// Takes away the index of the group ids that shared payloads name, with its triggers, and the
// rebuild's note of the groups it left, as databases written before them lack them; the store's
// next opening makes and fills them. Aborts the test program on failure.
void install_previous_group_index_form(HistoryStore& store);

}  // namespace quorvel::testing
