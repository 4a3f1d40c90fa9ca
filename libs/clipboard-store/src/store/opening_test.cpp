#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "previous_index.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/try.hpp"
#include "search_reference.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SHA-256 of a file's bytes with its size, or "absent".
std::string digest_of(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return "absent";
    return std::to_string(bytes->size()) + " bytes, " + to_hex(sha256({as_bytes(*bytes)}));
}

// The database and its -wal and -shm files, byte for byte (absent files included).
std::map<std::string, std::string> snapshot(const fs::path& db) {
    return {{"db", digest_of(db)},
            {"wal", digest_of(db.string() + "-wal")},
            {"shm", digest_of(db.string() + "-shm")}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the process writes to its standard error stream while `run` runs.
template <class Run>
std::string stderr_during(Run&& run) {
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    dup2(fileno(capture), STDERR_FILENO);
    run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

class OpeningTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path path = dir / "history.sqlite3";

    void make_store(int items = 3) {
        auto store = open_test_store(path);
        for (int i = 0; i < items; ++i) {
            insert_item(store, {.id = "i" + std::to_string(i),
                                .text = "text " + std::to_string(i),
                                .captured_at = now_ms()});
        }
    }
};

TEST_F(OpeningTest, NewFileGetsTheWholeSchemaAtVersionTen) {
    {
        auto store = open_test_store(path);
        EXPECT_EQ(query_int(store, "PRAGMA user_version"), 10);
        EXPECT_EQ(query_text(store, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_int(store, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(query_int(store,
                            "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('items', 'items_fts',"
                            " 'ocr_fts', 'shared_outbox', 'items_au')"),
                  5);
    }
    write_file(dir / "empty.sqlite3", "");  // a zero-length file is a new database too
    auto store = open_store(dir / "empty.sqlite3", DatabaseKey(test_key));
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(query_int(*store, "PRAGMA user_version"), 10);
}

TEST_F(OpeningTest, KeyTextIsSixtyFourLowercaseDigits) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 0x0a;
    key[31] = 0xff;
    EXPECT_EQ(key_to_hex(DatabaseKey(key)), "0a" + std::string(60, '0') + "ff");
}

// The pages that the frames of a WAL file hold, by number (its header and the frame headers are
// not encrypted).
std::set<std::uint32_t> pages_in_wal(const std::string& wal) {
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(std::uint8_t(wal[at])) << 24 | std::uint32_t(std::uint8_t(wal[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(wal[at + 2])) << 8 | std::uint32_t(std::uint8_t(wal[at + 3]));
    };
    std::set<std::uint32_t> pages;
    if (wal.size() < 32) return pages;
    const std::size_t frame = 24 + be32(8);
    for (std::size_t at = 32; at + frame <= wal.size(); at += frame) pages.insert(be32(at));
    return pages;
}

// A connection closed without moving its WAL into the file, as a program that ends without closing
// its store (or is killed) leaves it: the latest changes only in the -wal file, beside its -shm.
void keep_wal_on_close(sqlite3* db) {
    int now = 0;
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &now), SQLITE_OK);
    ASSERT_EQ(now, 1);
}

// Every refusal, with the latest changes still in a WAL: the database, its WAL and its -shm file
// stay byte for byte as they were (closing a connection would otherwise checkpoint the WAL into
// the file and delete both). SQLCipher logs nothing of its own either: the error stream carries
// only the program's lines.
TEST_F(OpeningTest, RefusalsLeaveTheFilesByteIdentical) {
    auto wrong_key = test_key;
    wrong_key[5] ^= 1;
    const Error not_a_database{"file is not a database (SQLite error 26)", ErrorKind::broken};
    const Error newer{"Database was created by a newer app version", ErrorKind::failed};
    // A store whose last change is left in its WAL.
    auto store_with_wal = [](const fs::path& db, const char* last_change) {
        {
            auto store = open_test_store(db);
            for (int i = 0; i < 3; ++i)
                insert_item(store, {.id = "i" + std::to_string(i),
                                    .text = "text " + std::to_string(i),
                                    .captured_at = now_ms()});
        }
        auto store = open_test_store(db);
        keep_wal_on_close(store.connection());
        exec_sql(store, last_change);
    };
    struct Case {
        const char* id;
        std::function<void(const fs::path&)> make;
        std::array<std::uint8_t, 32> key;
        Error refusal;
    };
    const std::vector<Case> cases{
        {"wrong key", [&](const fs::path& db) { store_with_wal(db, "UPDATE items SET favorite = 1"); },
         wrong_key, not_a_database},
        {"damaged first page",
         [&](const fs::path& db) {
             store_with_wal(db, "UPDATE items SET favorite = 1 WHERE id = 'i1'");
             ASSERT_FALSE(pages_in_wal(*read_file(db.string() + "-wal")).contains(1))
                 << "the WAL holds a copy of page 1, so the damage below would never be read";
             std::string file = *read_file(db);
             file[100] ^= 0x40;
             write_file(db, file);
         },
         test_key, not_a_database},
        // A database written without encryption is never opened (nor encrypted in place): read with
        // the key, its pages are not what SQLCipher wrote.
        {"plaintext",
         [](const fs::path& db) {
             sqlite3* plain = nullptr;
             ASSERT_EQ(sqlite3_open(db.c_str(), &plain), SQLITE_OK);
             HistoryStore closing(plain);
             ASSERT_EQ(sqlite3_exec(plain,
                                    "PRAGMA journal_mode = WAL; CREATE TABLE t (x);"
                                    " INSERT INTO t VALUES ('visible')",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             keep_wal_on_close(plain);
         },
         test_key, not_a_database},
        {"newer version", [&](const fs::path& db) { store_with_wal(db, "PRAGMA user_version = 11"); },
         test_key, newer},
        // Reading a file without a WAL creates an empty one, which must go again.
        {"newer version, no WAL",
         [](const fs::path& db) {
             auto store = open_test_store(db);
             exec_sql(store, "PRAGMA user_version = 11");
         },
         test_key, newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TempDir folder;
        const fs::path db = folder / "history.sqlite3";
        c.make(db);
        auto before = snapshot(db);
        if (std::string_view(c.id) != "newer version, no WAL") {
            ASSERT_GT(fs::file_size(db.string() + "-wal"), 32u) << "no WAL to keep";
            ASSERT_TRUE(fs::exists(db.string() + "-shm")) << "no -shm file to keep";
        }
        Result<HistoryStore> opened = fail("not run");
        EXPECT_EQ(stderr_during([&] { opened = open_store(db, DatabaseKey(c.key)); }), "");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.refusal);
        EXPECT_EQ(snapshot(db), before);
    }
}

// SQLite sets a database file it creates to one mode whatever the umask, and gives the -wal and
// -shm files the database file's mode: all three are the user's alone.
TEST_F(OpeningTest, TheDatabaseFilesAreTheUsersAloneWhateverTheUmask) {
    for (mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        char name[16];
        std::snprintf(name, sizeof name, "umask %03o", static_cast<unsigned>(umask_value));
        SCOPED_TRACE(name);
        TempDir folder;
        const fs::path db = folder / "history.sqlite3";
        const mode_t saved = ::umask(umask_value);
        auto store = open_store(db, DatabaseKey(test_key));
        ::umask(saved);
        ASSERT_TRUE(store) << store.error().message;
        insert_item(*store, {.id = "a", .text = "text", .captured_at = now_ms()});
        for (const std::string& file : {db.string(), db.string() + "-wal", db.string() + "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
        }
    }
}

// The file is keyed with the 32 bytes themselves: SQLCipher's raw-key form of them, written here
// independently of the store, opens it; the same 64 digits given as a passphrase (which SQLCipher
// would stretch into another key) do not.
TEST_F(OpeningTest, TheFileOpensWithTheRawKeyAndNotWithItsDigitsAsAPassphrase) {
    make_store();
    std::string digits;
    for (std::uint8_t byte : test_key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        digits += two;
    }
    struct Case {
        const char* id;
        std::string pragma;
        const char* items;
    } cases[] = {
        {"raw-key", "PRAGMA key = \"x'" + digits + "'\"", "3"},
        {"digits-as-passphrase", "PRAGMA key = '" + digits + "'", "file is not a database"},
    };
    for (const auto& c : cases) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        HistoryStore db(raw);
        ASSERT_EQ(sqlite3_exec(raw, c.pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.id;
        sqlite3_stmt* stmt = nullptr;
        std::string items;
        if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM items", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            items = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        } else {
            items = sqlite3_errmsg(raw);
        }
        sqlite3_finalize(stmt);
        EXPECT_EQ(items, c.items) << c.id;
    }
}

TEST_F(OpeningTest, APathOutsideAsciiOpensTheFileItNames) {
    // As in a profile folder of a user named in Chinese.
    fs::path folder = dir / "用户" / "张三" / "数据";
    fs::create_directories(folder);
    fs::path cjk = folder / "history.sqlite3";
    {
        auto store = open_store(cjk, DatabaseKey(test_key));
        ASSERT_TRUE(store) << store.error().message;
        insert_item(*store, {.id = "a", .text = "剪贴板", .captured_at = now_ms()});
    }
    EXPECT_TRUE(fs::exists(cjk));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // only "用户"
    auto again = open_store(cjk, DatabaseKey(test_key));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(query_int(*again, "SELECT COUNT(*) FROM items"), 1);
}

TEST_F(OpeningTest, AFileSystemWithoutWriteAheadLoggingIsRefused) {
    // The dot-file locking VFS has no shared memory, so SQLite keeps the rollback journal.
    auto store = open_store("file:" + path.string() + "?vfs=unix-dotfile", DatabaseKey(test_key));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message,
              "Cannot switch the database to write-ahead logging (journal mode delete)");
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
}

TEST_F(OpeningTest, VersionNineIsOnlyMarkedTen) {
    {
        auto store = open_test_store(path);
        // Two rows of one text with stale fingerprints: only a migration would merge them.
        insert_item(store, {.id = "a", .text = "dup", .captured_at = now_ms(), .fingerprint = "old-1"});
        insert_item(store, {.id = "b", .text = "dup", .captured_at = now_ms(), .fingerprint = "old-2"});
        exec_sql(store, "PRAGMA user_version = 9");
    }
    auto store = open_test_store(path);
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 10);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM items"), 2);
    EXPECT_EQ(query_text(store,
                         "SELECT group_concat(fingerprint) FROM (SELECT fingerprint FROM items ORDER BY id)"),
              "old-1,old-2");
}

TEST_F(OpeningTest, OlderVersionsAreMigratedOnOpen) {
    {
        auto store = open_test_store(path);
        insert_item(store, {.id = "a", .text = "dup", .captured_at = now_ms(), .fingerprint = "old-1"});
        insert_item(store, {.id = "b", .text = "dup", .captured_at = now_ms() + 1, .fingerprint = "old-2"});
        exec_sql(store, "PRAGMA user_version = 8");
    }
    auto store = open_test_store(path);
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 10);
    EXPECT_EQ(query_text(store, "SELECT id || ':' || fingerprint FROM items"),
              "b:" + text_fingerprint("dup"));
}

// An opening of a database that is already current writes nothing: the schema, the version and
// the purge (with nothing to do) only read.
TEST_F(OpeningTest, ACurrentDatabaseOpensWithoutWriting) {
    make_store();
    auto before = snapshot(path);
    {
        auto store = open_test_store(path);
        EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
    }
    EXPECT_EQ(snapshot(path)["db"], before["db"]);
}

// The schema and the rows of the database, each as one text.
std::string schema_of(HistoryStore& store) {
    return query_text(store,
                      "SELECT group_concat(type || ' ' || name || ' ' || coalesce(sql, ''), char(10))"
                      " FROM (SELECT * FROM sqlite_master ORDER BY name)");
}
std::string rows_of(HistoryStore& store) {
    std::string dump = logical_dump(store);
    return dump.substr(dump.find("[items]"));
}

// A database whose full-text indexes are in the previous form (values indexed past a zero
// character and without end markers, recognised texts under their own rowids) opens with the
// schema of a new database, its indexes rebuilt from its rows, which stay as they were.
TEST_F(OpeningTest, ThePreviousIndexFormIsMigratedOnOpen) {
    using namespace std::string_literals;
    std::string rows;
    {
        auto store = open_test_store(path);
        std::int64_t now = now_ms();
        insert_item(store, {.id = "zero", .text = "ab\0cd zq9"s, .captured_at = now});
        insert_item(store, {.id = "image", .text = "图片 · 1 × 1", .kind = "image", .captured_at = now - 1});
        insert_ocr(store, "image", "识别 zq9");
        insert_item(store, {.id = "other", .text = "zq", .captured_at = now - 2});
        insert_ocr(store, "other", "z");
        insert_item(store, {.id = "tomb", .text = "zq9 tomb", .captured_at = now - 3, .deleted_at = now});
        install_previous_index_form(store);
        EXPECT_NE(query_text(store, "SELECT sql FROM sqlite_master WHERE name = 'items_fts'")
                      .find("content='items'"),
                  std::string::npos);
        rows = rows_of(store);
    }
    TempDir fresh;
    auto current = open_test_store(fresh / "history.sqlite3");
    auto store = open_test_store(path);
    EXPECT_EQ(schema_of(store), schema_of(current));
    EXPECT_EQ(rows_of(store), rows);
    EXPECT_EQ(query_int(store, "PRAGMA user_version"), 10);
    for (const char* check : {"INSERT INTO items_fts(items_fts, rank) VALUES ('integrity-check', 1)",
                              "INSERT INTO ocr_fts(ocr_fts, rank) VALUES ('integrity-check', 1)"}) {
        exec_sql(store, check);
    }
    for (const char* text : {"zq9", "zq", "z", "cd", "识别", "ab"}) {
        HistoryQuery q;
        q.text = text;
        EXPECT_EQ(search_history(store, q), search_history_reference(store, q)) << text;
    }
}

TEST_F(OpeningTest, AFailingPurgeFailsTheOpen) {
    {
        auto store = open_test_store(path);
        exec_sql(store, "INSERT INTO settings VALUES (1, 'not json')");
    }
    EXPECT_FALSE(open_store(path, DatabaseKey(test_key)));
    auto store = open_store(path, DatabaseKey(test_key));
    EXPECT_FALSE(store);
}

// Damage of several kinds: no open or read crashes or hangs. Where the damage lies in a page that
// the opening or the reads below need (page 1, the index, the pages cut off), they fail, and the
// failure says the connection cannot go on; a damaged page that nothing reads may go unnoticed.
TEST_F(OpeningTest, DamagedFilesGiveFailuresNotCrashes) {
    {
        auto store = open_test_store(path);
        for (int i = 0; i < 300; ++i) {
            insert_item(store, {.id = "i" + std::to_string(i),
                                .text = std::string(200, 'a' + i % 26) + std::to_string(i),
                                .captured_at = now_ms()});
        }
        exec_sql(store, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const std::string pristine = *read_file(path);
    ASSERT_GT(pristine.size(), 8u * 4096);
    // The page that holds the full-text index's segments.
    const std::int64_t fts_page = [&] {
        auto store = open_test_store(path);
        exec_sql(store, "PRAGMA wal_checkpoint(TRUNCATE)");
        return query_int(store, "SELECT rootpage FROM sqlite_master WHERE name = 'items_fts_data'");
    }();
    const std::size_t fts_offset = static_cast<std::size_t>(fts_page - 1) * 4096 + 2000;
    // The root of the items table, which every listing reads.
    const std::int64_t items_page = [&] {
        auto store = open_test_store(path);
        return query_int(store, "SELECT rootpage FROM sqlite_master WHERE name = 'items'");
    }();
    const std::size_t items_offset = static_cast<std::size_t>(items_page - 1) * 4096 + 1500;
    struct Case {
        const char* id;
        bool must_fail;
        std::function<std::string(std::string)> damage;
    } cases[] = {
        {"page-1-byte", true,
         [](std::string f) {
             f[100] ^= 0x40;
             return f;
         }},
        {"page-1-salt", true,
         [](std::string f) {
             f[3] ^= 0x01;
             return f;
         }},
        {"data-page-byte", false,
         [](std::string f) {
             f[3 * 4096 + 777] ^= 0x10;
             return f;
         }},
        // The file ends in pages of the free list, which no reading needs (an opening writes
        // nothing to a current database, so nothing takes a page off the list either).
        {"last-page-byte", false,
         [](std::string f) {
             f[f.size() - 1000] ^= 0x08;
             return f;
         }},
        {"items-root-byte", true,
         [&](std::string f) {
             f[items_offset] ^= 0x04;
             return f;
         }},
        {"fts-segment-byte", true,
         [&](std::string f) {
             f[fts_offset] ^= 0x20;
             return f;
         }},
        {"half", true,
         [](std::string f) {
             f.resize(f.size() / 2);
             return f;
         }},
        {"page-size-not-multiple", true,
         [](std::string f) {
             f.resize(4096 * 2 + 100);
             return f;
         }},
    };
    for (const auto& c : cases) {
        write_file(path, c.damage(pristine));
        fs::remove(path.string() + "-wal");
        fs::remove(path.string() + "-shm");
        // Opening, a text search (the index), the whole list and the counts (every item row).
        auto outcome = [&]() -> Status {
            QUORVEL_TRY_ASSIGN(HistoryStore store, open_store(path, DatabaseKey(test_key)));
            HistoryQuery text;
            text.text = "aaa";
            QUORVEL_TRY(search_history(store, text));
            QUORVEL_TRY(search_history(store, HistoryQuery{}));
            QUORVEL_TRY(count_by_source(store));
            return {};
        }();
        if (c.must_fail) {
            ASSERT_FALSE(outcome) << c.id;
            EXPECT_EQ(outcome.error().kind, ErrorKind::broken) << c.id << ": " << outcome.error().message;
        } else if (!outcome) {
            EXPECT_FALSE(outcome.error().message.empty()) << c.id;
        }
    }
}

}  // namespace
}  // namespace quorvel
