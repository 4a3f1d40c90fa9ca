#include <gtest/gtest.h>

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
    sqlite3_limit(store.connection(), SQLITE_LIMIT_LENGTH, 1'000'000'000);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM sync_state"), 0);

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

}  // namespace
}  // namespace quorvel
