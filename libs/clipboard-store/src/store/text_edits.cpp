#include "quorvel/store/text_edits.hpp"

#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"

namespace quorvel {

namespace {

constexpr std::string_view undo_expired_text = "编辑撤销期限已过";

// The text before the last change, while its undo window is open. Any failure of the read answers
// the same text; its kind still shows a connection that failed.
Result<std::string> undo_text(sqlite3* db, std::string_view id, std::int64_t now) {
    auto text = sqlite::query_optional<std::string>(
        db,
        "SELECT undo_text FROM item_edits WHERE item_id = ?1 AND undo_until > ?2 AND undo_text IS NOT NULL",
        id, now);
    if (!text) return fail(std::string(undo_expired_text), text.error().kind);
    if (!*text) return fail(std::string(undo_expired_text), ErrorKind::invalid_input);
    return std::move(**text);
}

bool acceptable_text(std::string_view text) {
    return !text.empty() && text.size() <= max_edit_bytes && text.find('\0') == std::string_view::npos;
}

}  // namespace

Result<ClipboardItem> edit_item_text(HistoryStore& store, std::string_view id, std::string_view expected_text,
                                     const std::optional<std::string>& text, std::string_view action) {
    sqlite3* db = store.connection();
    QUORVEL_TRY_ASSIGN(ClipboardItem item, load_item(store, id));
    if (item.kind == "image" || !item.rich_formats.empty()) {
        return fail("仅纯文本记录支持保存编辑", ErrorKind::invalid_input);
    }
    // Refused before the action is looked at: the user edited a text that is no longer the item's.
    if (item.text != expected_text) return fail("记录已更新，请重新打开后编辑", ErrorKind::invalid_input);
    const std::string unedited = item.original_text.value_or(item.text);
    const std::int64_t now = now_ms();

    std::string new_text;
    if (action == "save") {
        if (!text) return fail("请输入文字", ErrorKind::invalid_input);
        new_text = *text;
    } else if (action == "undo") {
        QUORVEL_TRY_ASSIGN(new_text, undo_text(db, id, now));
    } else if (action == "restore") {
        new_text = unedited;
    } else {
        return fail("未知编辑操作", ErrorKind::invalid_input);
    }
    if (!acceptable_text(new_text)) {
        return fail("文字须为 1 字节至 1 MiB，且不能包含空字符", ErrorKind::invalid_input);
    }
    const std::string kind = is_link(new_text) ? "link" : "text";
    const std::string fingerprint = text_fingerprint(new_text);
    const std::optional<std::int64_t> edited_at =
        new_text != unedited ? std::optional<std::int64_t>(now) : std::nullopt;
    // An undo cannot itself be undone.
    const std::optional<std::int64_t> undo_until =
        action == "undo" ? std::nullopt : std::optional<std::int64_t>(now + edit_undo_window_ms);

    QUORVEL_TRY(sqlite::in_transaction(db, [&]() -> Status {
        // Checked before anything is written; a refusal leaves the edit state as it was.
        QUORVEL_TRY_ASSIGN(
            bool taken,
            sqlite::exists(db, "SELECT 1 FROM items WHERE fingerprint = ?1 AND id <> ?2", fingerprint, id));
        if (taken) return fail("相同内容已在历史记录中，请直接使用已有记录", ErrorKind::invalid_input);
        // The text first captured is written with the first edit and kept from then on.
        QUORVEL_TRY(sqlite::run(db,
                                "INSERT INTO item_edits (item_id, original_text, edited_at, undo_text,"
                                " undo_edited_at, undo_until) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                " ON CONFLICT(item_id) DO UPDATE SET edited_at = excluded.edited_at,"
                                " undo_text = excluded.undo_text, undo_edited_at = excluded.undo_edited_at,"
                                " undo_until = excluded.undo_until",
                                id, unedited, edited_at, item.text, item.edited_at, undo_until));
        // The search index follows through the items table's triggers.
        return sqlite::run(db, "UPDATE items SET text = ?2, kind = ?3, fingerprint = ?4 WHERE id = ?1", id,
                           new_text, kind, fingerprint);
    }));
    return load_item(store, id);
}

}  // namespace quorvel
