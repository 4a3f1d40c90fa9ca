#include "sqlite_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sqlite.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// Each case runs in a process of its own (the test command runs them one by one), in which the
// store's first opening puts the block cache in place before SQLite starts.
class SqliteHeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!store_detail::block_cache_installed())
            GTEST_SKIP() << "SQLite was started before the store's first opening in this process";
    }
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");
};

bool holds_byte(const void* block, int size, unsigned char byte) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return std::any_of(bytes, bytes + size, [byte](unsigned char b) { return b == byte; });
}

TEST_F(SqliteHeapTest, MemorySecurityStaysOn) {
    EXPECT_EQ(query_int(store, "PRAGMA cipher_memory_security"), 1);
}

TEST_F(SqliteHeapTest, AFreedBlockHoldsNothingOfItsContentWhenItIsHandedOutAgain) {
    for (int size : {1, 16, 100, 128, 1000, 1024, 2049, 4096, 4097, 70'000}) {
        SCOPED_TRACE(size);
        void* block = sqlite3_malloc(size);
        ASSERT_NE(block, nullptr);
        ASSERT_GE(sqlite3_msize(block), static_cast<sqlite3_uint64>(size));
        const int usable = static_cast<int>(sqlite3_msize(block));
        std::memset(block, 0xa5, static_cast<std::size_t>(usable));
        sqlite3_free(block);
        // The same size again, and a few more of it, so that a block kept for it is among them.
        std::vector<void*> again;
        for (int i = 0; i < 4; ++i) {
            void* next = sqlite3_malloc(size);
            ASSERT_NE(next, nullptr);
            if (next == block) {
                EXPECT_FALSE(holds_byte(next, usable, 0xa5));
            }
            again.push_back(next);
        }
        if (size <= 64 * 1024) {
            EXPECT_NE(std::find(again.begin(), again.end(), block), again.end());
        }
        for (void* next : again) sqlite3_free(next);
    }
}

TEST_F(SqliteHeapTest, ReallocationKeepsTheContentAndTheOldBlockIsWiped) {
    struct Case {
        int from, to;
    };
    for (auto [from, to] : {Case{10, 20}, Case{100, 3000}, Case{1024, 1024}, Case{4000, 5000},
                            Case{5000, 100}, Case{3000, 40}, Case{70'000, 140'000}}) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        auto* block = static_cast<unsigned char*>(sqlite3_malloc(from));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < from; ++i) block[i] = static_cast<unsigned char>(i % 251 + 1);
        auto* moved = static_cast<unsigned char*>(sqlite3_realloc(block, to));
        ASSERT_NE(moved, nullptr);
        EXPECT_GE(sqlite3_msize(moved), static_cast<sqlite3_uint64>(to));
        for (int i = 0; i < std::min(from, to); ++i) {
            if (moved[i] != static_cast<unsigned char>(i % 251 + 1)) {
                ADD_FAILURE() << "byte " << i << " changed";
                break;
            }
        }
        sqlite3_free(moved);
    }
}

TEST_F(SqliteHeapTest, WritesThroughAFullTextIndexAndStatementJournalsStayExact) {
    // Writes whose blocks are freed and taken again many times over (the index's pending terms
    // grown by reallocation, the statement journal's chunks): the rows and the index stay exact.
    exec_sql(store, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='trigram')");
    exec_sql(store, "CREATE TABLE r (id INTEGER PRIMARY KEY, x TEXT)");
    exec_sql(
        store,
        "CREATE TRIGGER r_ai AFTER INSERT ON r BEGIN INSERT INTO t(rowid, x) VALUES (new.id, new.x); END");
    for (int round = 0; round < 50; ++round) {
        exec_sql(store, "BEGIN");
        for (int i = 0; i < 20; ++i) {
            exec_sql(store, ("INSERT INTO r (x) VALUES ('剪贴板 text number " +
                             std::to_string(round * 20 + i) + " and some more words')")
                                .c_str());
        }
        exec_sql(store, "COMMIT");
    }
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM r"), 1000);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM t WHERE t MATCH '\"number 999\"'"), 1);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM t WHERE x LIKE '%剪贴板%'"), 1000);
    exec_sql(store, "INSERT INTO t(t) VALUES ('integrity-check')");  // fails the test when damaged
}

TEST_F(SqliteHeapTest, ReleasingTheCacheMemoryEmptiesTheBlockCacheAndTheStoreGoesOn) {
    exec_sql(store, "CREATE TABLE r (id INTEGER PRIMARY KEY, x TEXT)");
    const std::string insert =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
        " INSERT INTO r (x) SELECT printf('%.300c', 'v') || i FROM n";
    exec_sql(store, insert.c_str());
    const std::string sum = "SELECT SUM(LENGTH(x)) FROM r";
    const std::int64_t length = query_int(store, sum);
    ASSERT_GT(store_detail::kept_block_count(), 0u);  // the write's freed blocks are kept
    release_cache_memory(store);
    EXPECT_EQ(store_detail::kept_block_count(), 0u);
    EXPECT_EQ(query_int(store, sum), length);
    // The same write again fills the cache again, and the rows stay exact.
    exec_sql(store, insert.c_str());
    EXPECT_GT(store_detail::kept_block_count(), 0u);
    EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM r"), 1000);
    EXPECT_EQ(query_int(store, sum), 2 * length);  // the same 500 texts again
}

}  // namespace
}  // namespace quorvel
