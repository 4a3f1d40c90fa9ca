#pragma once
// The store's side of recognising text in images: which images still need it, the retry schedule
// after a failed recognition, and storing a result, which also gives the image its title.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/image.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// The version of the recognition whose texts count as done; images with a text of another version
// are recognised again.
inline constexpr std::uint32_t current_ocr_engine_version = 2;
// Images offered per call.
inline constexpr std::int64_t ocr_candidates_per_call = 8;
// A failed recognition is tried again after these delays, and not after the last attempt.
inline constexpr std::int64_t ocr_first_retry_delay_ms = 60'000;
inline constexpr std::int64_t ocr_later_retry_delay_ms = 300'000;
inline constexpr std::int64_t ocr_max_attempts = 3;

// Up to 8 live images with their image data that lack a text of the current version and are not
// waiting for a retry, newest capture first (equal times by id, descending).
Result<std::vector<std::string>> next_ocr_candidates(HistoryStore& store);

// Books a failed recognition of the live item; an unknown or deleted item writes nothing.
Status schedule_ocr_retry(HistoryStore& store, std::string_view item_id);

// Stores the recognised text of a live image ("图片已不存在" otherwise), drops its retry schedule,
// and makes the text's title (ocr_title) the item's text unless the title is empty.
Status save_ocr(HistoryStore& store, std::string_view item_id, const OcrText& ocr);

}  // namespace quorvel
