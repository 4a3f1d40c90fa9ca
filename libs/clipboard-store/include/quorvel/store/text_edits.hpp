#pragma once
// Rewriting the text of a plain-text item, putting back the text it was captured with, and undoing
// the last change for ten seconds. The item keeps its id, times, source, favourite and groups; its
// kind and fingerprint follow the new text. Edits stay on this device: nothing is queued.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/model/item.hpp"
#include "quorvel/store/history_store.hpp"

namespace quorvel {

// How long after a change its undo is possible (while the deadline is later than now).
inline constexpr std::int64_t edit_undo_window_ms = 10'000;
// Longest text an edit may give an item, in UTF-8 bytes.
inline constexpr std::size_t max_edit_bytes = 1'048'576;

// `action` is "save" (the new text is `text`), "restore" (the text first captured) or "undo" (the
// text before the last change). `expected_text` is the text the user was looking at; any other
// current text refuses the edit. Answers the item as load_item reads it after the change. Every
// refusal leaves the item and its edit state as they were.
Result<ClipboardItem> edit_item_text(HistoryStore& store, std::string_view id, std::string_view expected_text,
                                     const std::optional<std::string>& text, std::string_view action);

}  // namespace quorvel
