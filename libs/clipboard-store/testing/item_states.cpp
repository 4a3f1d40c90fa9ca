/*
 * Takes snapshots of the items and groups in a SQLite database, finds what changed between two of
 * them, and turns each change into text and back. Snapshots are keyed by fingerprint or group id,
 * and applying the changes between two of them to the first gives the second. Long texts are held
 * as short digests. A state built by hand with the digest and format functions equals one read
 * from the database only while those functions and the query join their parts in the same way.
 */
#include "item_states.hpp"

#include <charconv>

#include "quorvel/support/crypto.hpp"

namespace quorvel::testing {
namespace {

// Keeps empty parts, so that a field's position holds: "a||b" gives "a", "" and "b", and an empty
// text gives one empty part. The parts are views into the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        std::size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

// The whole text must be one number in range: "", "12x" and "+5" give nothing, while "-5" is read.
std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// NULL reads as empty text. The view belongs to SQLite and ends with the next step or finalize, so
// callers copy or digest it at once. The text is fetched before its length, because fetching may
// convert the value and change its size.
std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

}  // namespace

Result<ItemStates> read_item_states(sqlite3* db, std::string_view owner) {
    // The lists are sorted inside group_concat, so equal sets give equal strings whatever the row
    // order. Each nullable edit column goes through COALESCE, since one NULL operand of || would
    // make the whole row NULL. Recognised text without a version row counts as version 0.
    static constexpr const char* sql =
        "SELECT i.fingerprint, i.deleted_at IS NULL, i.favorite,"
        " EXISTS (SELECT 1 FROM item_groups g WHERE g.item_id = i.id), i.captured_at,"
        " (SELECT r.last_seen FROM capture_recent r WHERE r.owner = ?1 AND r.fingerprint = i.fingerprint),"
        " (SELECT group_concat(f.name || '=' || lower(hex(f.data)), ',' ORDER BY f.name)"
        "  FROM item_formats f WHERE f.item_id = i.id),"
        " (SELECT group_concat(g.group_id, ',' ORDER BY g.group_id) FROM item_groups g WHERE g.item_id = "
        "i.id),"
        " i.text, (SELECT o.text FROM item_ocr o WHERE o.item_id = i.id),"
        " (SELECT COALESCE(v.engine_version, 0) FROM item_ocr o LEFT JOIN ocr_versions v"
        "  ON v.item_id = o.item_id WHERE o.item_id = i.id),"
        " (SELECT e.original_text || '|' || COALESCE(e.edited_at, '-') || '|' || COALESCE(e.undo_text, '-')"
        "  || '|' || COALESCE(e.undo_edited_at, '-') || '|' || COALESCE(e.undo_until, '-')"
        "  FROM item_edits e WHERE e.item_id = i.id)"
        " FROM items i WHERE i.text NOT LIKE 'scratch:%'";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(std::string("reading item states: ") + sqlite3_errmsg(db));
    }
    // The owner narrows only last_seen; the items themselves are read for all owners.
    sqlite3_bind_text(stmt, 1, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    ItemStates states;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ItemState& s = states[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))];
        s.live = sqlite3_column_int(stmt, 1) != 0;
        s.favorite = sqlite3_column_int(stmt, 2) != 0;
        s.grouped = sqlite3_column_int(stmt, 3) != 0;
        s.captured_at = sqlite3_column_int64(stmt, 4);
        if (sqlite3_column_type(stmt, 5) != SQLITE_NULL) s.last_seen = sqlite3_column_int64(stmt, 5);
        if (const auto* formats = sqlite3_column_text(stmt, 6))
            s.formats = reinterpret_cast<const char*>(formats);
        if (const auto* groups = sqlite3_column_text(stmt, 7))
            s.groups = reinterpret_cast<const char*>(groups);
        s.text = text_digest(column_text(stmt, 8));
        // An item with no recognised text keeps the field's default, while one whose recognised
        // text is empty gets a digest, so the two stay apart.
        if (sqlite3_column_type(stmt, 9) != SQLITE_NULL) {
            s.recognised = recognised_digest(column_text(stmt, 9),
                                             static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 10)));
        }
        if (sqlite3_column_type(stmt, 11) != SQLITE_NULL) s.edits = text_digest(column_text(stmt, 11));
    }
    sqlite3_finalize(stmt);
    // Any end but SQLITE_DONE means that rows may be missing, so the partial snapshot is dropped.
    if (rc != SQLITE_DONE) return fail(std::string("reading item states: ") + sqlite3_errmsg(db));
    return states;
}

// A new or altered item carries its whole new state, and a vanished one carries nullopt. From
// {a:1, b:2} to {b:3, c:4} the changes are b:3 and c:4, then a gone.
std::vector<StateChange> state_changes(const ItemStates& before, const ItemStates& after) {
    std::vector<StateChange> changes;
    for (const auto& [fingerprint, state] : after) {
        auto was = before.find(fingerprint);
        if (was == before.end() || was->second != state) changes.emplace_back(fingerprint, state);
    }
    for (const auto& [fingerprint, state] : before) {
        if (!after.contains(fingerprint)) changes.emplace_back(fingerprint, std::nullopt);
    }
    return changes;
}

// Each change replaces or erases a whole entry, so applying the same list twice ends in the same
// states.
void apply_changes(ItemStates& states, const std::vector<StateChange>& changes) {
    for (const auto& [fingerprint, state] : changes) {
        if (state) {
            states[fingerprint] = *state;
        } else {
            states.erase(fingerprint);
        }
    }
}

// "fingerprint|live|favorite|grouped|captured_at|last_seen or -|formats|groups|text|recognised|edits",
// or "fingerprint|gone".
std::string encode_change(const StateChange& change) {
    const auto& [fingerprint, state] = change;
    if (!state) return fingerprint + "|gone";
    return fingerprint + "|" + (state->live ? "1" : "0") + "|" + (state->favorite ? "1" : "0") + "|" +
           (state->grouped ? "1" : "0") + "|" + std::to_string(state->captured_at) + "|" +
           (state->last_seen ? std::to_string(*state->last_seen) : "-") + "|" + state->formats + "|" +
           state->groups + "|" + state->text + "|" + state->recognised + "|" + state->edits;
}

// Reverses encode_change. The short "gone" form is tested first, as anything else must have
// exactly 11 fields. A number that does not parse refuses the whole change, while a flag other
// than "1" reads as false.
std::optional<StateChange> decode_change(std::string_view text) {
    auto fields = split(text, '|');
    if (fields.size() == 2 && fields[1] == "gone") return StateChange{std::string(fields[0]), std::nullopt};
    if (fields.size() != 11) return std::nullopt;
    ItemState state;
    state.live = fields[1] == "1";
    state.favorite = fields[2] == "1";
    state.grouped = fields[3] == "1";
    auto captured_at = number(fields[4]);
    if (!captured_at) return std::nullopt;
    state.captured_at = *captured_at;
    // Only a lone "-" stands for no last_seen; a negative time such as "-5" still goes to number.
    if (fields[5] != "-") {
        state.last_seen = number(fields[5]);
        if (!state.last_seen) return std::nullopt;
    }
    state.formats = std::string(fields[6]);
    state.groups = std::string(fields[7]);
    state.text = std::string(fields[8]);
    state.recognised = std::string(fields[9]);
    state.edits = std::string(fields[10]);
    return StateChange{std::string(fields[0]), state};
}

// Must match the formats column of the query: name=hex pairs joined by commas in name order, so it
// relies on the map's own order. A format "a" with the bytes 01 23 gives "a=0123".
std::string formats_text(const FormatMap& formats) {
    std::string text;
    for (const auto& [name, data] : formats) {
        if (!text.empty()) text += ',';
        text += name + "=" + to_hex(data);
    }
    return text;
}

// The first 16 hex digits keep 64 bits of the hash, enough to tell texts apart in a comparison but
// not to recover them.
std::string text_digest(std::string_view text) {
    return to_hex(sha256({as_bytes("crash-text/"), as_bytes(text)})).substr(0, 16);
}

// The version is part of the digest, so the same text recognised by another engine version counts
// as a change. Version 2 with "hi" digests "2/hi".
std::string recognised_digest(std::string_view text, std::uint32_t engine_version) {
    return text_digest(std::to_string(engine_version) + "/" + std::string(text));
}

// The row as read_item_states reads it: its columns joined by "|", NULL as "-".
std::string edit_digest(std::string_view original_text, std::optional<std::int64_t> edited_at,
                        std::optional<std::string_view> undo_text, std::optional<std::int64_t> undo_edited_at,
                        std::optional<std::int64_t> undo_until) {
    // An original "a" edited at 5 with nothing to undo digests "a|5|-|-|-", as the query would
    // build it.
    auto time = [](std::optional<std::int64_t> t) { return t ? std::to_string(*t) : std::string("-"); };
    return text_digest(std::string(original_text) + "|" + time(edited_at) + "|" +
                       std::string(undo_text.value_or("-")) + "|" + time(undo_edited_at) + "|" +
                       time(undo_until));
}

Result<GroupStates> read_group_states(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name FROM groups", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(std::string("reading groups: ") + sqlite3_errmsg(db));
    }
    GroupStates groups;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Both columns are copied, since the next step ends the views.
        groups[std::string(column_text(stmt, 0))] = std::string(column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(std::string("reading groups: ") + sqlite3_errmsg(db));
    return groups;
}

// Works as state_changes does, with the name as the state: a renamed group appears once, with its
// new name.
std::vector<GroupChange> group_changes(const GroupStates& before, const GroupStates& after) {
    std::vector<GroupChange> changes;
    for (const auto& [id, name] : after) {
        auto was = before.find(id);
        if (was == before.end() || was->second != name) changes.emplace_back(id, name);
    }
    for (const auto& [id, name] : before) {
        if (!after.contains(id)) changes.emplace_back(id, std::nullopt);
    }
    return changes;
}

void apply_group_changes(GroupStates& groups, const std::vector<GroupChange>& changes) {
    for (const auto& [id, name] : changes) {
        if (name) {
            groups[id] = *name;
        } else {
            groups.erase(id);
        }
    }
}

// "group|id|=name", or "group|id|-" for a group that is gone.
std::string encode_group_change(const GroupChange& change) {
    // The "=" keeps a group named "-" ("group|7|=-") apart from one that is gone ("group|7|-").
    return "group|" + change.first + "|" + (change.second ? "=" + *change.second : "-");
}

std::optional<GroupChange> decode_group_change(std::string_view text) {
    auto fields = split(text, '|');
    // An empty name is still encoded as "=", so an empty third field is malformed; refusing it
    // here also makes the look at its first character below valid.
    if (fields.size() != 3 || fields[0] != "group" || fields[2].empty()) return std::nullopt;
    if (fields[2] == "-") return GroupChange{std::string(fields[1]), std::nullopt};
    if (fields[2][0] != '=') return std::nullopt;
    return GroupChange{std::string(fields[1]), std::string(fields[2].substr(1))};
}

}  // namespace quorvel::testing
