// What the store relies on from the SQLCipher build: the right library behind the header, the
// compile options we chose, trigram full-text search, the JSON functions, and a file on disk that
// holds no plaintext and opens only with its key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/crypto.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using TextRows = std::vector<std::vector<std::string>>;

Db open_db(const std::string& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errmsg(raw);
    return db;
}

// Closes for real and reports it: a statement left unfinalised would keep the file open.
void close_db(Db& db) {
    EXPECT_EQ(sqlite3_close(db.get()), SQLITE_OK) << sqlite3_errmsg(db.get());
    static_cast<void>(db.release());
}

// Runs one statement with text parameters and returns every row as text (NULL as "").
std::expected<TextRows, std::string> query(sqlite3* db, std::string_view sql,
                                           std::initializer_list<std::string_view> params = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    int index = 1;
    for (std::string_view p : params) {
        sqlite3_bind_text(raw, index++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    }
    TextRows rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(raw); ++c) {
            const auto* text = sqlite3_column_text(raw, c);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
    }
    if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
    return rows;
}

// The single value of a one-row, one-column query, or the error text prefixed with "error: ".
std::string query_value(sqlite3* db, std::string_view sql) {
    auto rows = query(db, sql);
    if (!rows) return "error: " + rows.error();
    if (rows->size() != 1 || rows->front().size() != 1) return "error: not a single value";
    return rows->front().front();
}

// Runs a script of statements; returns "" or the error text, so a failed assertion shows why.
std::string exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return text;
}

// One statement with text parameters whose rows are not wanted; returns "" or the error text.
std::string run(sqlite3* db, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto rows = query(db, sql, params);
    return rows ? "" : rows.error();
}

std::string raw_key_pragma(const std::array<std::uint8_t, 32>& key) {
    return "PRAGMA key = \"x'" + to_hex(key) + "'\";";
}

TEST(SqlcipherBuild, LibraryVersionsAndCompileOptions) {
    // Header and library from the same amalgamation: a system sqlite3.h picked up by mistake differs.
    EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
    EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
    EXPECT_EQ(sqlite3_threadsafe(), 1);

    Db db = open_db(":memory:");
    ASSERT_TRUE(db);
    std::string version = query_value(db.get(), "PRAGMA cipher_version");
    EXPECT_TRUE(version.starts_with("4.")) << version;
    EXPECT_TRUE(version.ends_with(" community")) << version;
    ASSERT_EQ(exec(db.get(), raw_key_pragma({})), "");
    EXPECT_EQ(query_value(db.get(), "PRAGMA cipher_provider"), "openssl");

    struct Case {
        std::string_view id, option;
    } cases[] = {
        {"codec", "HAS_CODEC"},
        {"fts5", "ENABLE_FTS5"},
        {"temp-in-memory", "TEMP_STORE=2"},
        {"serialized", "THREADSAFE=1"},
        {"no-extensions", "OMIT_LOAD_EXTENSION"},
        {"no-dqs", "DQS=0"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sqlite3_compileoption_used(std::string(c.option).c_str())) << c.id;
    }
    // DQS=0 in action: a misspelt column in double quotes is an error, not the string "nope".
    EXPECT_TRUE(query_value(db.get(), "SELECT \"nope\"").starts_with("error: no such column")) << "no-dqs";
}

TEST(SqlcipherFeatures, TrigramFullTextSearchFindsSubstrings) {
    Db db = open_db(":memory:");
    ASSERT_TRUE(db);
    ASSERT_EQ(exec(db.get(), "CREATE VIRTUAL TABLE clip USING fts5(body, tokenize = 'trigram');"), "");
    for (std::string_view body :
         {"Clipboard history for the desktop", "剪贴板历史记录", "Meeting notes: budget 2024"}) {
        ASSERT_EQ(run(db.get(), "INSERT INTO clip(body) VALUES (?)", {body}), "");
    }

    struct Case {
        std::string_view id, where, param;
        std::vector<std::string> rowids;
    } cases[] = {
        {"match-inside-word", "clip MATCH ?", "\"ipboa\"", {"1"}},
        {"match-ignores-case", "clip MATCH ?", "\"HISTORY FOR\"", {"1"}},
        {"match-cjk", "clip MATCH ?", "\"贴板历\"", {"2"}},
        {"match-nothing", "clip MATCH ?", "\"xyzzy\"", {}},
        {"like-inside-words", "body LIKE ?", "%ETING NOTES: BUD%", {"3"}},
        {"like-cjk", "body LIKE ?", "%历史记%", {"2"}},
        {"like-two-chars", "body LIKE ?", "%20%", {"3"}},
        {"like-several-rows", "body LIKE ?", "%e%", {"1", "3"}},
        {"like-nothing", "body LIKE ?", "%desktopx%", {}},
    };
    for (const auto& c : cases) {
        std::string sql = "SELECT rowid FROM clip WHERE " + std::string(c.where) + " ORDER BY rowid";
        auto rows = query(db.get(), sql, {c.param});
        ASSERT_TRUE(rows) << c.id << ": " << rows.error();
        std::vector<std::string> rowids;
        for (const auto& row : *rows) rowids.push_back(row.at(0));
        EXPECT_EQ(rowids, c.rowids) << c.id;
    }
}

TEST(SqlcipherFeatures, JsonFunctions) {
    Db db = open_db(":memory:");
    ASSERT_TRUE(db);
    struct Case {
        std::string_view id, sql, expected;
    } cases[] = {
        {"extract-nested", R"(SELECT json_extract('{"a":{"b":[10,20,30]}}', '$.a.b[1]'))", "20"},
        {"extract-cjk", R"(SELECT json_extract('{"name":"剪贴板"}', '$.name'))", "剪贴板"},
        {"extract-missing", R"(SELECT json_extract('{"a":1}', '$.b') IS NULL)", "1"},
        {"object", R"(SELECT json_object('kind', 'text', 'pinned', json('true'), 'n', 3))",
         R"({"kind":"text","pinned":true,"n":3})"},
        {"object-escapes", R"(SELECT json_object('t', 'say "hi"'))", R"({"t":"say \"hi\""})"},
        {"group-array", "SELECT json_group_array(column1 ORDER BY column1) FROM (VALUES ('b'), ('a'), ('c'))",
         R"(["a","b","c"])"},
        {"group-array-empty", "SELECT json_group_array(1) FROM (SELECT 1 WHERE 0)", "[]"},
        {"each-object", R"(SELECT group_concat(key || '=' || value, ';') FROM json_each('{"a":1,"b":"x"}'))",
         "a=1;b=x"},
        {"each-array-sum", "SELECT sum(value) FROM json_each('[1,2,3,4]')", "10"},
        {"each-types", R"(SELECT group_concat(type, ',') FROM json_each('[1,"a",null,[]]'))",
         "integer,text,null,array"},
        {"valid-rejects-truncated", R"(SELECT json_valid('{"a":'))", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(db.get(), c.sql), c.expected) << c.id;
}

// Byte search through a whole file; a missing file contains nothing.
bool file_contains(const fs::path& path, std::string_view needle) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return bytes.find(needle) != std::string::npos;
}

class EncryptedFile : public ::testing::Test {
  protected:
    static constexpr std::string_view kCanary = "quorvel canary 7f3a9c 剪贴板里的秘密";

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(::testing::TempDir()) / ("quorvel-sqlcipher-" + std::string(info->name()) + "-" +
                                                 std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        random_bytes(key_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Opens `path` (keyed unless `key_sql` is empty) in WAL mode and writes the canary into a table
    // and its index; the connection is returned open so the WAL still holds the pages.
    Db write_canary(const fs::path& path, const std::string& key_sql) {
        Db db = open_db(path.string());
        if (!key_sql.empty()) {
            EXPECT_EQ(exec(db.get(), key_sql), "");
        }
        EXPECT_EQ(query_value(db.get(), "PRAGMA journal_mode = WAL"), "wal");
        EXPECT_EQ(
            exec(db.get(), "CREATE TABLE note(body TEXT NOT NULL); CREATE INDEX note_body ON note(body);"),
            "");
        EXPECT_EQ(run(db.get(), "INSERT INTO note(body) VALUES (?)", {kCanary}), "");
        return db;
    }

    static fs::path wal_of(const fs::path& path) { return fs::path(path.string() + "-wal"); }

    fs::path dir_;
    std::array<std::uint8_t, 32> key_{};
};

TEST_F(EncryptedFile, HoldsNoPlaintextOnDisk) {
    // Control: the same writes without a key leave the canary readable, so the search below can see it.
    fs::path plain = dir_ / "plain.db";
    Db plain_db = write_canary(plain, "");
    ASSERT_TRUE(plain_db);
    EXPECT_TRUE(file_contains(wal_of(plain), kCanary));
    close_db(plain_db);
    EXPECT_TRUE(file_contains(plain, kCanary));

    fs::path secret = dir_ / "secret.db";
    Db db = write_canary(secret, raw_key_pragma(key_));
    ASSERT_TRUE(db);
    ASSERT_TRUE(fs::exists(wal_of(secret)));
    EXPECT_GT(fs::file_size(wal_of(secret)), 0u);
    EXPECT_FALSE(file_contains(secret, kCanary));
    EXPECT_FALSE(file_contains(wal_of(secret), kCanary));
    close_db(db);
    EXPECT_FALSE(file_contains(secret, kCanary));
    EXPECT_FALSE(file_contains(wal_of(secret), kCanary));
    // Not even SQLite's own header is left in the clear.
    EXPECT_FALSE(file_contains(secret, std::string_view("SQLite format 3\0", 16)));
    EXPECT_TRUE(file_contains(plain, std::string_view("SQLite format 3\0", 16)));
}

TEST_F(EncryptedFile, OpensOnlyWithItsKey) {
    fs::path secret = dir_ / "secret.db";
    Db writer = write_canary(secret, raw_key_pragma(key_));
    ASSERT_TRUE(writer);
    close_db(writer);

    auto wrong = key_;
    wrong[31] ^= 0x01;
    struct Case {
        std::string_view id;
        std::string key_sql;
        bool opens;
    } cases[] = {
        {"same-key", raw_key_pragma(key_), true},
        {"one-bit-off", raw_key_pragma(wrong), false},
        {"no-key", "", false},
    };
    for (const auto& c : cases) {
        Db db = open_db(secret.string());
        ASSERT_TRUE(db) << c.id;
        if (!c.key_sql.empty()) {
            ASSERT_EQ(exec(db.get(), c.key_sql), "") << c.id;
        }
        std::string body = query_value(db.get(), "SELECT body FROM note");
        if (c.opens) {
            EXPECT_EQ(body, kCanary) << c.id;
        } else {
            EXPECT_EQ(body, "error: file is not a database") << c.id;
        }
        close_db(db);
    }
}

}  // namespace
}  // namespace quorvel
