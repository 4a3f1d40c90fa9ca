#include <gtest/gtest.h>

#include "fault_vfs.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

class SqliteTest : public ::testing::Test {
  protected:
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
};

TEST_F(SqliteTest, AFailedBindFailsTheStepInsteadOfRunningWithNull) {
    sqlite3_limit(store.connection(), SQLITE_LIMIT_LENGTH, 16);
    auto stmt = sqlite::Statement::prepare(store.connection(),
                                           "INSERT INTO sync_state (key, value) VALUES ('k', ?1)");
    ASSERT_TRUE(stmt);
    stmt->bind(1, std::string(64, 'x'));
    auto st = stmt->run();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("too big"), std::string::npos) << st.error().message;
    EXPECT_EQ(st.error().kind, ErrorKind::database);
    sqlite3_limit(store.connection(), SQLITE_LIMIT_LENGTH, 1'000'000'000);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_state"), 0);

    // A parameter the statement does not have is a mistake, unless the caller says it may be unused.
    auto one = sqlite::prepare(store.connection(), "SELECT ?1", std::string_view("a"));
    ASSERT_TRUE(one);
    one->bind(2, std::string_view("b"));
    EXPECT_EQ(one->row().error(),
              (Error{"column index out of range (SQLite error 25)", ErrorKind::database}));
    one->bind_if_used(2, std::string_view("b"));
    std::string value;
    ASSERT_TRUE(one->row(value));
    EXPECT_EQ(value, "a");

    // An empty text is a text, never NULL.
    auto empty = sqlite::Statement::prepare(store.connection(), "SELECT ?1 IS NULL, typeof(?1)");
    empty->bind(1, std::string_view{});
    ASSERT_TRUE(empty->row());
    EXPECT_EQ(empty->boolean(0), false);
    EXPECT_EQ(empty->text(1), "text");
}

TEST_F(SqliteTest, ATransactionThatTheDatabaseEndedIsAFailure) {
    auto result = sqlite::in_transaction(store.connection(), [&]() -> Status {
        exec_sql(store, "INSERT INTO sync_state VALUES ('a', '1')");
        exec_sql(store, "ROLLBACK");  // what SQLite does by itself after some I/O errors
        exec_sql(store, "INSERT INTO sync_state VALUES ('b', '2')");
        return {};
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(query_text(store, "SELECT group_concat(key) FROM sync_state"), "b");

    auto failed = sqlite::in_transaction(store.connection(), [&]() -> Status {
        exec_sql(store, "INSERT INTO sync_state VALUES ('c', '3')");
        return fail("stop");
    });
    EXPECT_EQ(failed.error().message, "stop");
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_state WHERE key = 'c'"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(store.connection()));
}

// The kept statements: one prepared statement per text, handed out reset and with its values
// cleared; a second caller while the first still holds it gets one of its own; after the cache is
// detached nothing of it holds the connection open.
TEST(StatementCache, KeptStatementsComeBackCleanAndAreNeverShared) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    auto cache = sqlite::attach_statement_cache(db);
    ASSERT_TRUE(cache);
    ASSERT_TRUE(sqlite::exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
    const char* sql = "SELECT ?1, x FROM t ORDER BY x";
    sqlite3_stmt* kept = nullptr;
    {
        auto first = sqlite::prepare(db, sql, std::string_view("first"));
        ASSERT_TRUE(first);
        kept = first->handle();
        ASSERT_TRUE(first->step().value());  // left in the middle of its rows
    }
    {
        auto again = sqlite::Statement::prepare(db, sql);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->handle(), kept);
        // From its first row, and without the first caller's value.
        ASSERT_TRUE(again->step().value());
        EXPECT_TRUE(again->is_null(0));
        EXPECT_EQ(again->int64(1), 1);

        auto meanwhile = sqlite::prepare(db, sql, std::string_view("second"));
        ASSERT_TRUE(meanwhile);
        EXPECT_NE(meanwhile->handle(), kept);
        ASSERT_TRUE(meanwhile->step().value());
        EXPECT_EQ(meanwhile->text(0), "second");
        EXPECT_EQ(again->int64(1), 1);  // the first caller's row is untouched
    }
    EXPECT_EQ(sqlite::kept_statements(*cache), 1u);  // the second caller's statement was its own

    // A kept statement recompiles itself when the schema changes.
    for (int columns : {1, 2}) {
        if (columns == 2) {
            ASSERT_TRUE(sqlite::exec(db, "ALTER TABLE t ADD COLUMN y DEFAULT 'y'"));
        }
        auto star = sqlite::Statement::prepare(db, "SELECT * FROM t");
        ASSERT_TRUE(star && star->step().value());
        EXPECT_EQ(sqlite3_column_count(star->handle()), columns);
    }

    // A statement still out when the cache goes is finalized when it comes back.
    auto late = sqlite::Statement::prepare(db, "SELECT 1");
    ASSERT_TRUE(late);
    sqlite::detach_statement_cache(db, cache);
    EXPECT_EQ(sqlite3_close(db), SQLITE_BUSY);
    late = sqlite::Statement::prepare(db, "SELECT 2");  // not kept any more: the cache is gone
    late = fail("done");
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing is left open
}

// The kinds of failures the engine really gives: what the caller may do about each.
TEST_F(SqliteTest, FailuresCarryWhatTheCallerMayDoAboutThem) {
    sqlite3* db = store.connection();
    auto failure = [&](const char* sql) {
        auto stmt = sqlite::Statement::prepare(db, sql);
        if (!stmt) return stmt.error();
        auto st = stmt->row();
        return st ? Error{"no failure"} : st.error();
    };
    EXPECT_EQ(failure("SELECT 1 WHERE 0"), (Error{"Query returned no rows", ErrorKind::not_found}));
    exec_sql(store, "INSERT INTO settings VALUES (1, '{}')");
    Error duplicate = failure("INSERT INTO settings VALUES (1, '{}')");
    EXPECT_EQ(duplicate.message, "UNIQUE constraint failed: settings.id (SQLite error 1555)");
    EXPECT_EQ(duplicate.kind, ErrorKind::database);
    EXPECT_EQ(failure("SELECT nothing FROM items").kind, ErrorKind::database);

    // A stored value of the wrong type is damage, not a failure of the engine.
    auto typed = sqlite::Statement::prepare(db, "SELECT 'text'");
    ASSERT_TRUE(typed->row());
    EXPECT_EQ(typed->int64(0).error().kind, ErrorKind::failed);

    // Another connection holds the write lock, and this one does not wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.sqlite3").c_str(), &other), SQLITE_OK);
    HistoryStore holder(other);
    exec_sql(holder, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
    exec_sql(holder, "BEGIN IMMEDIATE");
    sqlite3_busy_timeout(db, 0);
    Error busy = failure("INSERT INTO sync_state VALUES ('k', 'v')");
    EXPECT_EQ(busy.message, "database is locked (SQLite error 5)");
    EXPECT_EQ(busy.kind, ErrorKind::busy);
    EXPECT_EQ(sqlite::exec(db, "BEGIN IMMEDIATE").error().kind, ErrorKind::busy);
}

TEST(SqliteFailures, AFailingDiskIsAnInputOutputFailure) {
    ASSERT_TRUE(register_fault_vfs());
    TempDir dir;
    auto store = open_store(fault_vfs_uri(dir / "history.sqlite3"), DatabaseKey(test_key));
    ASSERT_TRUE(store) << store.error().message;
    for (int result : {SQLITE_FULL, SQLITE_IOERR_WRITE}) {
        arm_fault({.op = FileOp::write, .nth = 1, .result = result, .mode = FaultMode::persistent});
        auto st = sqlite::exec(store->connection(), "INSERT INTO sync_state VALUES ('k', 'v')");
        disarm_fault();
        ASSERT_FALSE(st) << result;
        EXPECT_EQ(st.error().kind, ErrorKind::io) << st.error().message;
    }
    EXPECT_TRUE(sqlite::exec(store->connection(), "INSERT INTO sync_state VALUES ('k', 'v')"));
}

TEST_F(SqliteTest, ReleasingTheCacheFreesItsPagesAndTheHistoryReadsAsBefore) {
    exec_sql(store,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
             " INSERT INTO sync_state (key, value) SELECT 'k' || i, printf('%.1000c', 'v') FROM n");
    const std::string read = "SELECT COUNT(*) + SUM(LENGTH(value)) FROM sync_state";
    const std::int64_t before = query_int(store, read);
    auto cache_used = [&] {
        int used = 0, highest = 0;
        sqlite3_db_status(store.connection(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        return used;
    };
    const int used = cache_used();
    ASSERT_GT(used, 100 * 1024);  // the rows' pages are in the cache
    release_cache_memory(store);
    EXPECT_LT(cache_used(), used / 10);
    EXPECT_EQ(query_int(store, read), before);
}

}  // namespace
}  // namespace quorvel
