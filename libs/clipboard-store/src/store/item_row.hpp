#pragma once
// The one way the store reads items: the same columns of items joined with item_assets, turned
// into a ClipboardItem. Used by the history list, single-item reads and the shared-change queue.
#include <string>

#include "quorvel/model/item.hpp"
#include "sqlite.hpp"

namespace quorvel::store_detail {

// SELECT list and FROM clause of the item row. The list form cuts the text to the first 240
// characters; the single-item form reads it whole.
extern const std::string item_row_columns_listed;
extern const std::string item_row_columns_whole;
extern const std::string item_row_from;

Result<ClipboardItem> row_to_item(const sqlite::Statement& row);

// The single-item read of a live item (whole text), as load_item and the shared-change queue use it.
Result<ClipboardItem> read_live_item(sqlite3* db, std::string_view id);

}  // namespace quorvel::store_detail
