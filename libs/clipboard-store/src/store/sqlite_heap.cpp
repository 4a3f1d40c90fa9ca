#include "sqlite_heap.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

#include "quorvel/support/crypto.hpp"

namespace quorvel::store_detail {

namespace {

// Blocks of 16 bytes to 4 KiB, in powers of two: SQLite's frequent sizes are powers of two already
// (its journal chunks, its full-text hash entries and their growth by doubling). Larger blocks
// (pages of the page cache, values) pass straight through, unrounded.
constexpr int smallest_shift = 4;
constexpr int largest_shift = 12;
constexpr int class_count = largest_shift - smallest_shift + 1;
constexpr int largest_cached = 1 << largest_shift;
// What each size may keep: enough for the blocks a capture frees and takes again.
constexpr std::size_t bytes_kept_per_class = 64 * 1024;
// Larger blocks up to 64 KiB are kept by their exact size, a few of them: the scratch space of a
// b-tree page split, taken and freed whenever a capture fills a page.
constexpr int largest_kept = 64 * 1024;
constexpr int large_slots = 4;

struct FreeBlock {
    FreeBlock* next;
};

struct BlockCache {
    sqlite3_mem_methods below{};  // SQLCipher's heap
    std::mutex mutex;
    std::array<FreeBlock*, class_count> free{};
    std::array<std::size_t, class_count> kept{};
    std::array<void*, large_slots> large{};
    std::array<int, large_slots> large_size{};
    int next_large = 0;
};

// Never destroyed: SQLite may free blocks while the process ends.
BlockCache& cache() {
    static auto* cache = new BlockCache;
    return *cache;
}

std::atomic<bool> installed{false};

int class_of_request(int bytes) {
    const auto size = std::bit_ceil(static_cast<unsigned>(bytes));
    return std::max(std::countr_zero(size), smallest_shift) - smallest_shift;
}

// The class of a block by its size, or -1 for one the cache does not keep.
int class_of_block(int size) {
    if (size < (1 << smallest_shift) || size > largest_cached ||
        !std::has_single_bit(static_cast<unsigned>(size)))
        return -1;
    return std::countr_zero(static_cast<unsigned>(size)) - smallest_shift;
}

int block_size(void* block) {
    return cache().below.xSize(block);
}

void* take_large(int bytes) {
    BlockCache& c = cache();
    if (bytes <= largest_kept) {
        const int size = c.below.xRoundup(bytes);
        std::lock_guard lock(c.mutex);
        for (int i = 0; i < large_slots; ++i) {
            if (c.large[i] && c.large_size[i] == size) return std::exchange(c.large[i], nullptr);
        }
    }
    return c.below.xMalloc(bytes);
}

void* take(int bytes) {
    BlockCache& c = cache();
    if (bytes > largest_cached) return take_large(bytes);
    if (bytes <= 0) return c.below.xMalloc(bytes);
    const int k = class_of_request(bytes);
    {
        std::lock_guard lock(c.mutex);
        if (FreeBlock* block = c.free[k]) {
            c.free[k] = block->next;
            --c.kept[k];
            block->next = nullptr;  // the block is handed out as wiped as it was kept
            return block;
        }
    }
    return c.below.xMalloc(1 << (k + smallest_shift));
}

void give_back(void* block) {
    BlockCache& c = cache();
    const int size = block_size(block);
    const int k = class_of_block(size);
    if (k >= 0) {
        secure_wipe(block, static_cast<std::size_t>(size));
        std::lock_guard lock(c.mutex);
        if ((c.kept[k] + 1) * static_cast<std::size_t>(size) <= bytes_kept_per_class) {
            auto* free_block = static_cast<FreeBlock*>(block);
            free_block->next = c.free[k];
            c.free[k] = free_block;
            ++c.kept[k];
            return;
        }
    }
    if (k < 0 && size > largest_cached && size <= largest_kept) {
        // Kept in an empty slot, or in the next slot in turn, whose block goes back instead.
        secure_wipe(block, static_cast<std::size_t>(size));
        {
            std::lock_guard lock(c.mutex);
            int slot = c.next_large;
            for (int i = 0; i < large_slots; ++i) {
                if (!c.large[i]) slot = i;
            }
            if (slot == c.next_large) c.next_large = (c.next_large + 1) % large_slots;
            block = std::exchange(c.large[slot], block);
            c.large_size[slot] = size;
        }
        if (!block) return;
    }
    c.below.xFree(block);
}

int rounded(int bytes) {
    if (bytes <= 0 || bytes > largest_cached) return cache().below.xRoundup(bytes);
    return 1 << (class_of_request(bytes) + smallest_shift);
}

// A new block and a copy, as SQLCipher's heap does too with memory security on: the old block is
// wiped as it is given back, never left behind unwiped by a reallocation in place.
void* resize(void* block, int bytes) {
    if (!block) return take(bytes);
    const int size = block_size(block);
    if (rounded(bytes) == size) return block;
    void* moved = take(bytes);
    if (!moved) return nullptr;
    std::memcpy(moved, block, static_cast<std::size_t>(std::min(size, bytes)));
    give_back(block);
    return moved;
}

int start(void*) {
    BlockCache& c = cache();
    return c.below.xInit(c.below.pAppData);
}

// Every kept block back to SQLCipher's heap.
void free_kept_blocks(BlockCache& c) {
    std::lock_guard lock(c.mutex);
    for (int k = 0; k < class_count; ++k) {
        while (FreeBlock* block = c.free[k]) {
            c.free[k] = block->next;
            c.below.xFree(block);
        }
        c.kept[k] = 0;
    }
    for (void*& block : c.large) {
        if (block) c.below.xFree(std::exchange(block, nullptr));
    }
}

// SQLite is being stopped.
void stop(void*) {
    BlockCache& c = cache();
    free_kept_blocks(c);
    c.below.xShutdown(c.below.pAppData);
}

int size_of(void* block) {
    return block_size(block);
}

sqlite3_mem_methods cached_methods = {take, give_back, resize, size_of, rounded, start, stop, nullptr};

}  // namespace

void install_block_cache() {
    static std::once_flag once;
    std::call_once(once, [] {
        // SQLite refuses any configuration once it has been started: then a connection may be open
        // on the heap in place, and it stays as it is.
        sqlite3_mem_methods current{};
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &current) != SQLITE_OK) return;
        // Starting SQLite puts SQLCipher's locking and wiping heap in place over the default one;
        // stopping it again (nothing can be open yet) lets the cache go in front of that heap.
        if (sqlite3_initialize() != SQLITE_OK) return;
        if (sqlite3_shutdown() != SQLITE_OK) return;
        BlockCache& c = cache();
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &c.below) != SQLITE_OK) return;
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &cached_methods) != SQLITE_OK) return;
        installed = true;
        // A failure here comes again from the first connection's opening, which reports it.
        (void)sqlite3_initialize();
    });
}

bool block_cache_installed() {
    return installed;
}

void release_kept_blocks() {
    if (installed) free_kept_blocks(cache());
}

std::size_t kept_block_count() {
    BlockCache& c = cache();
    std::lock_guard lock(c.mutex);
    std::size_t count = 0;
    for (std::size_t kept : c.kept) count += kept;
    for (void* block : c.large) count += block != nullptr;
    return count;
}

}  // namespace quorvel::store_detail
