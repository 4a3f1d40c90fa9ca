#pragma once
// The read side of the history: the searched and paged list, single items, their formats, images
// and recognised text, and the per-device and per-source counts. Nothing here writes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/results.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// Page size when the query names none, and its bounds.
inline constexpr std::uint64_t default_page_size = 60;
inline constexpr std::uint64_t max_page_size = 100;
// Longest search text in UTF-8 bytes, measured before trimming.
inline constexpr std::size_t max_search_bytes = 1024;
// Characters of text that a listed item carries.
inline constexpr int listed_text_chars = 240;

Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query);

// search_history that gives up as soon as `stop` answers true (it is asked every few thousand
// steps of the database engine, on the calling thread): then it fails with kind `interrupted`,
// having read only, and the store is ready for the next call.
Result<HistoryPage> search_history(HistoryStore& store, const HistoryQuery& query,
                                   const std::function<bool()>& stop);

// One step of the upkeep of the search's own index structures: they take in what was written
// since they were last computed (the rows captured since, those changed or gone), and which
// characters and pairs they are kept for follows the history's most frequent ones. Each step is
// one short transaction, whatever the history (a few hundred kilobytes of text read); true while
// more is left to do, so that a long-running program calls it again, letting captures and searches
// in between, until it answers false. Nothing is written when there is nothing to do. Searches are
// exact at any time; this only keeps them quick. A step holds the write lock from its start, so
// steps of several connections on one file follow one another; one that cannot have the lock within
// the busy timeout fails busy, having changed nothing.
Result<bool> refresh_search_index(HistoryStore& store);
Result<ClipboardItem> load_item(HistoryStore& store, std::string_view id);
Result<FormatMap> load_item_formats(HistoryStore& store, std::string_view id);
Result<Bytes> load_image_asset(HistoryStore& store, std::string_view id, bool thumbnail);
Result<std::optional<OcrText>> load_ocr_text(HistoryStore& store, std::string_view id);
Result<std::vector<DeviceCount>> count_by_device(HistoryStore& store, std::string_view local_device);
Result<std::vector<SourceCount>> count_by_source(HistoryStore& store);

}  // namespace quorvel
