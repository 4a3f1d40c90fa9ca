#pragma once
// A generated history of realistic shape for the store benchmarks: mostly short and medium texts,
// a few long ones, ASCII and CJK, some images with recognised text, several sources and devices.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "quorvel/store/history_store.hpp"

namespace quorvel::bench {

// Terms whose frequency in the corpus is known.
inline constexpr const char* selective_term = "zqxwvj";  // in about 10 items
inline constexpr const char* common_term = "the";        // in most English items
inline constexpr const char* cjk_term = "剪贴板";        // in about 5% of the items
inline constexpr const char* one_char_term = "z";
inline constexpr const char* two_char_term = "历史";
inline constexpr const char* common_char_term = "e";  // in nearly every English item

// The store as the program opens it, or, with QUORVEL_BENCH_MEMORY_SECURITY=off in the
// environment, the same database opened without SQLCipher wiping (and locking) freed memory. That
// setting is process-wide and cannot be turned off once on, so the two are compared in two runs.
HistoryStore open_for_bench(const std::filesystem::path& path);

// Fills an empty store with `count` items in one transaction, through direct row writes.
void fill_history(HistoryStore& store, int count, std::uint32_t seed = 7);

// What else the search benchmark's history holds, drawn from a random sequence of its own so that
// the texts above stay as they are: links, emoji, mixed case, the letters that Unicode case
// folding takes for others (long s, Kelvin sign, sharp s, dotted and dotless i), a word found only
// in a tenth of the long items, and, from item `grown_from` on, a word the history did not hold
// before in nine in ten of the items (links and pictures aside), most of them holding it
// several times. Items are numbered from `first`, so a second fill continues the first one's ids
// and times.
struct CorpusExtras {
    int first = 0;
    int grown_from = -1;
};
inline constexpr const char* long_items_term = "marmalade";
inline constexpr const char* grown_term = "量子";
void fill_history(HistoryStore& store, int count, std::uint32_t seed, const CorpusExtras& extras);

// Stores a recognised text through the store's save_ocr on one image item in `every` (in capture
// order), as a recognition would: it replaces the text the history was filled with and gives the
// item its title.
void save_recognised_texts(HistoryStore& store, int every, std::uint32_t seed = 11);

// Runs the store's upkeep of its search index to the end, as the program's maintenance does.
void refresh_search_index_fully(HistoryStore& store);

// Runs the registered benchmarks (through `reporter` when given), then `close_stores` before
// returning from main: stores closed by static destructors at exit may meet a libcrypto that has
// already cleaned up.
int run_benchmarks(int argc, char** argv, const std::function<void()>& close_stores,
                   benchmark::BenchmarkReporter* reporter = nullptr);

}  // namespace quorvel::bench
