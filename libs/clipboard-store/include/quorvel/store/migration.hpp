#pragma once
// Bringing databases of schema versions below 9 to one row per text, every text and link item
// carrying the fingerprint a fresh capture of its text would get.
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Merges duplicate texts, recomputes text fingerprints and marks the database version 9, all in
// one transaction.
Status migrate_text_fingerprints(HistoryStore& store);

}  // namespace quorvel
