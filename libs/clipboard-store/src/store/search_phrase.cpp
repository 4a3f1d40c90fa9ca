#include "search_phrase.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

namespace quorvel::store_detail {
namespace {

// Up to this many characters a text is one phrase query: the tiles would spare the index little.
constexpr std::size_t phrase_query_characters = 5;
// Tiles asked first of a long text (one of more than twice as many tiles), how many rows that may
// leave for the caller's own check, and the most tiles ever asked (a text of more is checked by the
// caller on what they leave). A text of fewer tiles is asked whole at once: asking a few of them
// first would cost nearly as much as all of them whenever it leaves many rows.
constexpr std::size_t first_tiles = 4;
constexpr std::size_t rows_left_to_check = 64;
constexpr std::size_t most_tiles = 12;

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

#if SQLITE_VERSION_NUMBER >= 3044000
// The auxiliary function tiles_in_place(table, offsets): whether the current row holds, in one of
// its columns, every phrase of the query (each a single trigram) at its offset (a blob of 32-bit
// offsets in phrase order) from one place. The phrases' places in a row come ascending by column,
// then offset; each is advanced in turn to the furthest place asked for so far, until all agree.
struct TileScratch {
    struct Cursor {
        Fts5PhraseIter iter;
        int column = -1;
        int offset = 0;
    };
    std::vector<Cursor> cursors;
    std::vector<std::int32_t> offsets;
};

void tiles_in_place(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                    sqlite3_value** argv) {
    auto& scratch = *static_cast<TileScratch*>(api->xUserData(fts));
    const int phrases = api->xPhraseCount(fts);
    const auto bytes = argc == 1 ? static_cast<std::size_t>(sqlite3_value_bytes(argv[0])) : 0;
    if (phrases <= 0 || bytes != static_cast<std::size_t>(phrases) * sizeof(std::int32_t)) {
        sqlite3_result_error(ctx, "tiles_in_place: one offset per phrase", -1);
        return;
    }
    scratch.offsets.resize(static_cast<std::size_t>(phrases));
    std::memcpy(scratch.offsets.data(), sqlite3_value_blob(argv[0]), bytes);
    scratch.cursors.resize(static_cast<std::size_t>(phrases));
    // A place as (column, start of the text), comparable across phrases.
    auto place = [&](std::size_t i) {
        const auto& c = scratch.cursors[i];
        return std::int64_t{c.column} << 32 |
               static_cast<std::uint32_t>(c.offset - scratch.offsets[i] + (1 << 30));
    };
    for (std::size_t i = 0; i < scratch.cursors.size(); ++i) {
        auto& c = scratch.cursors[i];
        if (api->xPhraseFirst(fts, static_cast<int>(i), &c.iter, &c.column, &c.offset) != SQLITE_OK) {
            sqlite3_result_error_code(ctx, SQLITE_ERROR);
            return;
        }
        if (c.column < 0) {
            sqlite3_result_int(ctx, 0);
            return;
        }
    }
    std::int64_t wanted = place(0);
    std::size_t agreeing = 1;
    for (std::size_t i = 1 % scratch.cursors.size(); agreeing < scratch.cursors.size();
         i = (i + 1) % scratch.cursors.size()) {
        auto& c = scratch.cursors[i];
        while (c.column >= 0 && place(i) < wanted) api->xPhraseNext(fts, &c.iter, &c.column, &c.offset);
        if (c.column < 0) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        if (place(i) == wanted) {
            ++agreeing;
        } else {
            wanted = place(i);
            agreeing = 1;
        }
    }
    sqlite3_result_int(ctx, 1);
}
#endif

// Registered once per connection (the full-text module keeps its functions per connection). An
// engine without client data on connections never opens a store.
Status register_tiles_in_place(sqlite3* db) {
#if SQLITE_VERSION_NUMBER < 3044000
    (void)db;
    return fail("The search needs SQLite 3.44 or later");
#else
    static constexpr const char* key = "quorvel.tiles_in_place";
    if (sqlite3_get_clientdata(db, key)) return {};
    fts5_api* api = nullptr;
    {
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::Statement::prepare(db, "SELECT fts5(?1)"));
        sqlite3_bind_pointer(stmt.handle(), 1, &api, "fts5_api_ptr", nullptr);
        QUORVEL_TRY(stmt.step());
    }
    if (!api) return fail("The full-text module is missing");
    // The full-text module owns the scratch from here on and deletes it as the connection closes.
    auto* scratch = new TileScratch();
    if (int rc = api->xCreateFunction(api, "tiles_in_place", scratch, tiles_in_place,
                                      [](void* p) { delete static_cast<TileScratch*>(p); });
        rc != SQLITE_OK) {
        delete scratch;
        return std::unexpected(sqlite::error_of(db, rc));
    }
    // Only a mark that the function is there.
    if (int rc = sqlite3_set_clientdata(db, key, scratch, nullptr); rc != SQLITE_OK)
        return std::unexpected(sqlite::error_of(db, rc));
    return {};
#endif
}

// The byte offset of each code point of `text`, and the end.
std::vector<std::size_t> character_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::int32_t i = 0, size = static_cast<std::int32_t>(text.size()); i < size;) {
        starts.push_back(static_cast<std::size_t>(i));
        U8_FWD_1(text.data(), i, size);
    }
    starts.push_back(text.size());
    return starts;
}

// `count` of the tiles, spread evenly from the first to the last.
std::vector<std::size_t> spread(const std::vector<std::size_t>& tiles, std::size_t count) {
    if (tiles.size() <= count) return tiles;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(tiles[i * (tiles.size() - 1) / (count - 1)]);
    return out;
}

// The rows of a query of each index, one after the other, as one ascending list without repeats.
// A full-text query gives its rows in ascending order, so the two lists are merged.
template <class Rows>
Result<std::vector<std::int64_t>> rows_of_both(Rows&& rows_of) {
    std::vector<std::int64_t> rows;
    std::size_t first = 0;
    for (const char* table : {"items_fts", "ocr_fts"}) {
        QUORVEL_TRY(rows_of(table, rows));
        const auto from = rows.begin() + static_cast<std::ptrdiff_t>(first);
        if (!std::is_sorted(from, rows.end())) std::sort(from, rows.end());
        std::inplace_merge(rows.begin(), from, rows.end());
        first = rows.size();
    }
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// The rows of both indexes that hold the tiles starting at the characters `tiles` in place.
Result<std::vector<std::int64_t>> rows_with_tiles(sqlite3* db, std::string_view text,
                                                  const std::vector<std::size_t>& starts,
                                                  const std::vector<std::size_t>& tiles) {
    std::string query;
    std::vector<std::int32_t> offsets;
    for (std::size_t tile : tiles) {
        if (!query.empty()) query += " AND ";
        query += quoted(text.substr(starts[tile], starts[tile + 3] - starts[tile]));
        offsets.push_back(static_cast<std::int32_t>(tile));
    }
    const ByteView offset_bytes(reinterpret_cast<const std::uint8_t*>(offsets.data()),
                                offsets.size() * sizeof(std::int32_t));
    return rows_of_both([&](std::string_view table, std::vector<std::int64_t>& rows) -> Status {
        const std::string sql = "SELECT rowid FROM " + std::string(table) + " WHERE " + std::string(table) +
                                " MATCH ?1 AND tiles_in_place(" + std::string(table) + ", ?2)";
        QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, sql, query, offset_bytes));
        return stmt.for_each_row([&] { return stmt.get(0, rows.emplace_back()); });
    });
}

}  // namespace

Result<PhraseMatches> phrase_matches(sqlite3* db, const std::vector<char32_t>& characters,
                                     std::string_view text) {
    PhraseMatches out;
    if (characters.size() <= phrase_query_characters) {
        QUORVEL_TRY_ASSIGN(
            out.rows, rows_of_both([&](std::string_view table, std::vector<std::int64_t>& rows) -> Status {
                const std::string sql =
                    "SELECT rowid FROM " + std::string(table) + " WHERE " + std::string(table) + " MATCH ?1";
                QUORVEL_TRY_ASSIGN(auto stmt, sqlite::prepare(db, sql, quoted(text)));
                return stmt.for_each_row([&] { return stmt.get(0, rows.emplace_back()); });
            }));
        return out;
    }
    QUORVEL_TRY(register_tiles_in_place(db));
    const std::vector<std::size_t> starts = character_starts(text);
    std::vector<std::size_t> tiles;
    for (std::size_t at = 0; at + 3 <= characters.size(); at += 3) tiles.push_back(at);
    if (characters.size() % 3 != 0) tiles.push_back(characters.size() - 3);
    if (tiles.size() > 2 * first_tiles) {
        QUORVEL_TRY_ASSIGN(out.rows, rows_with_tiles(db, text, starts, spread(tiles, first_tiles)));
        out.whole = false;
        if (out.rows.size() <= rows_left_to_check) return out;
    }
    QUORVEL_TRY_ASSIGN(out.rows, rows_with_tiles(db, text, starts, spread(tiles, most_tiles)));
    out.whole = tiles.size() <= most_tiles;
    return out;
}

}  // namespace quorvel::store_detail
