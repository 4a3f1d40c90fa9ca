#pragma once
// SQLite's heap with SQLCipher's memory security on. SQLCipher locks every block SQLite takes from
// the heap into memory and, when it is freed, overwrites and unlocks it: two system calls for each
// allocation, and a capture makes hundreds of small ones (the statement journal's 1 KiB chunks,
// the full-text index's pending terms) that it frees again before it commits. The block cache
// stands in front of that heap: a freed block of up to 4 KiB (and a few larger ones, up to 64 KiB)
// is wiped at once and kept, still locked, for SQLite's next allocation of its size; only blocks
// that do not fit the cache's small budget go back to SQLCipher (wiped again, unlocked, freed). Every byte
// SQLite frees is still wiped when it is freed, and locked memory stays locked for longer, never shorter.

#include <cstddef>

namespace quorvel::store_detail {

// Puts the block cache in front of SQLCipher's heap, once in the process, if SQLite has not been
// started yet (so that no connection or block of the old heap can exist); otherwise leaves the
// heap as it is. Called before the store opens a connection; every use of SQLite in the program
// goes through the store, so none can start SQLite on another thread in the meantime.
void install_block_cache();

// Whether the block cache is in place.
bool block_cache_installed();

// Gives every kept block back to SQLCipher's heap (wiped again, unlocked, freed): for a store that
// will wait idle for a long time, whose kept blocks (some 200 KiB after reading a page of a
// long history) would otherwise stay locked in memory. The cache fills again with use.
void release_kept_blocks();

// How many blocks the cache keeps now.
std::size_t kept_block_count();

}  // namespace quorvel::store_detail
