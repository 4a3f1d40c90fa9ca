#include "schema_update.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema.hpp"

namespace quorvel::store_detail {
namespace {

struct SchemaObject {
    std::string type;
    std::optional<std::string> sql;
    friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};
using Schema = std::map<std::string, SchemaObject>;

Result<Schema> read_schema(sqlite3* db) {
    QUORVEL_TRY_ASSIGN(auto rows, sqlite::prepare(db, "SELECT type, name, sql FROM main.sqlite_master"));
    Schema schema;
    QUORVEL_TRY(rows.for_each_row([&]() -> Status {
        SchemaObject object;
        std::string name;
        QUORVEL_TRY(rows.read_row(object.type, name, object.sql));
        schema.emplace(std::move(name), std::move(object));
        return {};
    }));
    return schema;
}

// The schema as the script leaves a new database, in SQLite's own stored form: made once per
// process in a database in memory, so that the comparison below never depends on how SQLite
// normalises statement texts.
Result<Schema> make_current_schema() {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        Error error = sqlite::error_of(raw, rc);
        sqlite3_close(raw);
        return std::unexpected(error);
    }
    auto schema = [&]() -> Result<Schema> {
        QUORVEL_TRY(sqlite::exec(raw, schema_script));
        return read_schema(raw);
    }();
    sqlite3_close(raw);
    return schema;
}

const Result<Schema>& current_schema() {
    static const Result<Schema> schema = make_current_schema();
    return schema;
}

// A full-text table with the view it indexes.
struct FullText {
    const char* table;
    const char* content;
};
constexpr FullText full_text_tables[] = {{"items_fts", "items_fts_content"}, {"ocr_fts", "ocr_fts_content"}};

bool same(const Schema& stored, const std::string& name, const SchemaObject& object) {
    auto it = stored.find(name);
    return it != stored.end() && it->second == object;
}

// Columns added to a table after it first shipped, with what fills them in existing rows.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
    const char* fill;
};
constexpr AddedColumn added_columns[] = {
    {"sync_outbox", "item_id", "item_id TEXT",
     "UPDATE sync_outbox SET item_id = json_extract(payload, '$.item.id') WHERE json_valid(payload)"},
};

Status add_missing_columns(sqlite3* db, const Schema& stored) {
    for (const AddedColumn& added : added_columns) {
        if (!stored.contains(added.table)) continue;
        QUORVEL_TRY_ASSIGN(bool present,
                           sqlite::exists(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2",
                                          added.table, added.column));
        if (present) continue;
        QUORVEL_TRY(sqlite::exec(
            db, (std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.definition).c_str()));
        QUORVEL_TRY(sqlite::exec(db, added.fill));
    }
    return {};
}

// Tables derived from others, with what fills them when they are new to a database that already
// holds what they derive from.
struct DerivedTable {
    const char* table;
    const char* const* fill;
};
constexpr DerivedTable derived_tables[] = {{"shared_record_groups", &shared_record_groups_fill}};

// Indexes that earlier versions made and this one replaced; dropped where they are found (an
// earlier version that opens the database makes them again).
constexpr const char* retired_indexes[] = {"search_bitmaps_by_chunk"};

}  // namespace

Status bring_schema_current(sqlite3* db) {
    const Result<Schema>& wanted = current_schema();
    if (!wanted) return std::unexpected(wanted.error());
    QUORVEL_TRY_ASSIGN(Schema stored, read_schema(db));
    bool current = true;
    for (const auto& [name, object] : *wanted) current = current && same(stored, name, object);
    for (const char* index : retired_indexes) current = current && !stored.contains(index);
    if (current) return {};

    return sqlite::in_transaction(db, [&]() -> Status {
        // Triggers and views that differ from the current ones are made again; a full-text table
        // whose definition differs is dropped with its index.
        for (const auto& [name, object] : *wanted) {
            auto it = stored.find(name);
            if (it == stored.end() || it->second == object) continue;
            if (object.type == "trigger") QUORVEL_TRY(sqlite::exec(db, ("DROP TRIGGER " + name).c_str()));
            if (object.type == "view") QUORVEL_TRY(sqlite::exec(db, ("DROP VIEW " + name).c_str()));
        }
        for (const char* index : retired_indexes)
            QUORVEL_TRY(sqlite::exec(db, (std::string("DROP INDEX IF EXISTS ") + index).c_str()));
        QUORVEL_TRY(add_missing_columns(db, stored));
        std::vector<const char*> rebuild;
        for (const FullText& fts : full_text_tables) {
            bool table_current = same(stored, fts.table, wanted->at(fts.table));
            if (!table_current && stored.contains(fts.table)) {
                QUORVEL_TRY(sqlite::exec(db, (std::string("DROP TABLE ") + fts.table).c_str()));
            }
            // An index that is new, or whose view changed, is filled from what it indexes.
            if (!table_current || !same(stored, fts.content, wanted->at(fts.content)))
                rebuild.push_back(fts.table);
        }
        QUORVEL_TRY(sqlite::exec(db, schema_statements));
        for (const DerivedTable& derived : derived_tables) {
            if (!stored.contains(derived.table)) QUORVEL_TRY(sqlite::exec(db, *derived.fill));
        }
        for (const char* table : rebuild) {
            std::string sql = std::string("INSERT INTO ") + table + "(" + table + ") VALUES ('rebuild')";
            QUORVEL_TRY(sqlite::exec(db, sql.c_str()));
        }
        return {};
    });
}

}  // namespace quorvel::store_detail
