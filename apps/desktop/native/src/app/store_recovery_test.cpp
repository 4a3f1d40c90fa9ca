// A store call that reports a broken connection costs that call only: the store is reopened
// through the start-up path before the next call uses it.
#include <gtest/gtest.h>

#include "app/history_access.hpp"
#include "fault_vfs.hpp"
#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop {
namespace {

using quorvel::testing::TempDir;

TEST(StoreRecoveryTest, BrokenConnectionIsReopenedAndTheNextCallWorks) {
    TempDir dir;
    const auto path = dir / "history.sqlite3";
    int opens = 0;
    bool refuse = false;
    RecoveringStore store(quorvel::testing::open_test_store(path), [&]() -> Result<HistoryStore> {
        ++opens;
        if (refuse) return fail("key store locked");
        return quorvel::testing::open_test_store(path);
    });

    auto broken =
        store.use([](HistoryStore&) -> Status { return fail("disk I/O error", ErrorKind::broken); });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "disk I/O error");
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(store.use([](HistoryStore& s) { return load_settings(s); }));

    // Other failures keep the connection.
    EXPECT_FALSE(store.use([](HistoryStore&) -> Status { return fail("Unknown filter"); }));
    EXPECT_EQ(opens, 1);

    // A reopen that fails is tried again at the next use.
    refuse = true;
    EXPECT_FALSE(store.use([](HistoryStore&) -> Status { return fail("gone", ErrorKind::broken); }));
    EXPECT_FALSE(store.connected());
    auto while_refused = store.use([](HistoryStore& s) { return load_settings(s); });
    ASSERT_FALSE(while_refused);
    EXPECT_EQ(while_refused.error().kind, ErrorKind::broken);
    refuse = false;
    EXPECT_TRUE(store.use([](HistoryStore& s) { return load_settings(s); }));
    EXPECT_EQ(opens, 4);
}

// End to end through the store's fault-injection file system: one failed page read, one failed
// query, then the history reads again.
TEST(StoreRecoveryTest, OneFailedReadCostsOneQuery) {
    using namespace quorvel::testing;
    testing::Desktop desk;
    AppOptions options;
    options.open_store = [](const std::filesystem::path& path, DatabaseKey key) {
        return open_store(fault_vfs_uri(path), key);
    };
    ASSERT_TRUE(desk.start({"quorvel", "--background"}, options));

    // Rows written by another connection, so the program's connection must read pages again.
    {
        auto key = open_database_key(desk.world().files, desk.world().protection, desk.data_folder());
        ASSERT_TRUE(key);
        auto other = open_store(desk.data_folder() / "history.sqlite3", key->view());
        ASSERT_TRUE(other) << other.error().message;
        // Recent items, which the retention purge of the reopening keeps.
        const std::int64_t now = desk.world().clock.now_ms();
        for (int n = 1; n <= 3; ++n) {
            insert_item(
                *other,
                {.id = "item-" + std::to_string(n), .text = "t" + std::to_string(n), .captured_at = now - n});
        }
    }

    // The fault is for the next read of any connection: the workers' start-up work (the purge's
    // steps, the index's upkeep) must be done, or one of them meets it instead of the query.
    ASSERT_TRUE(desk.wait_until_idle());
    arm_fault({.op = FileOp::read, .nth = 1, .result = SQLITE_IOERR_READ, .mode = FaultMode::transient});
    auto first = desk.call("query_history", R"({"query":{}})");
    std::uint64_t injected = injected_failures();
    disarm_fault();
    ASSERT_GT(injected, 0u) << "the query read no page";
    EXPECT_EQ(testing::error_of(first), "查询失败，请重试");

    std::size_t reopens = 0;
    {
        auto runtime = desk.state().runtime->lock();
        reopens = (*runtime)->store.reopens();
    }
    EXPECT_EQ(reopens, 1u) << "a broken connection is reopened once";
    auto second = desk.call("query_history", R"({"query":{}})");
    ASSERT_TRUE(second.ok()) << second.text;
    EXPECT_NE(second.text.find(R"("total":3)"), std::string::npos) << second.text;
}

// A thread's copy of AppState may outlive the program; reopening the store then still works, with
// the platform's backends and not the program's references to them.
TEST(StoreRecoveryTest, ReopeningWorksAfterTheProgramWentAway) {
    testing::Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    AppState kept = desk.state();
    desk.stop();

    auto runtime = kept.runtime->lock();
    ASSERT_TRUE(runtime);
    RecoveringStore& store = (*runtime)->store;
    EXPECT_FALSE(
        store.use([](HistoryStore&) -> Status { return fail("disk I/O error", ErrorKind::broken); }));
    EXPECT_EQ(store.reopens(), 1u);
    EXPECT_TRUE(store.connected());
    EXPECT_TRUE(store.use([](HistoryStore& s) { return load_settings(s); }));
}

}  // namespace
}  // namespace quorvel::desktop
