// One failed page read must cost one failed call, not every call until the program restarts:
// SQLCipher's codec stays in error for the life of the connection that met it, the store says so
// with ErrorKind::broken on every later call, and a fresh connection with the same key reads the
// whole history.
#include <gtest/gtest.h>

#include "fault_vfs.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/try.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

constexpr std::int64_t recovery_start = 1'700'000'000'000;

// Every page of the history list, newest first, and the pages of one text search.
Result<std::vector<HistoryPage>> whole_history(HistoryStore& store) {
    std::vector<HistoryPage> pages;
    for (const char* text : {"", "条目"}) {
        HistoryQuery query;
        query.text = text;
        query.limit = 100;
        for (;;) {
            QUORVEL_TRY_ASSIGN(HistoryPage page, search_history(store, query));
            pages.push_back(page);
            if (!page.next_cursor) break;
            query.before = page.next_cursor;
        }
    }
    return pages;
}

TEST(Recovery, AFreshConnectionReadsTheWholeHistoryAfterAFailedPageRead) {
    ASSERT_TRUE(register_fault_vfs());
    ScopedManualClock clock(recovery_start);
    TempDir dir;
    const auto file = dir / "history.sqlite3";
    const std::string uri = fault_vfs_uri(file);
    std::vector<HistoryPage> before;
    {
        HistoryStore store = open_test_store(file);
        // Long texts, so the history spans many pages that a fresh connection has to read.
        for (int i = 0; i < 200; ++i) {
            insert_item(store, {.id = "item-" + std::to_string(1000 + i),
                                .text = "条目 " + std::to_string(i) + " " + std::string(300, 'a' + i % 26),
                                .captured_at = recovery_start - i});
        }
        auto pages = whole_history(store);
        ASSERT_TRUE(pages) << pages.error().message;
        before = *pages;
    }

    auto old = open_store(uri, DatabaseKey(test_key));
    ASSERT_TRUE(old) << old.error().message;
    arm_fault({.op = FileOp::read, .nth = 1, .result = SQLITE_IOERR_READ, .mode = FaultMode::transient});
    auto failed = whole_history(*old);
    disarm_fault();
    ASSERT_EQ(injected_failures(), 1u);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::broken) << failed.error().message;

    // The disk is well again, yet the connection stays unusable, for reads and writes alike.
    EXPECT_EQ(whole_history(*old).error().kind, ErrorKind::broken);
    EXPECT_EQ(capture_local_item(*old, new_text_item("新的", "记事本", "notepad.exe", "desk")).error().kind,
              ErrorKind::broken);
    EXPECT_EQ(load_item(*old, "item-1000").error(), (Error{"Record no longer exists", ErrorKind::broken}));

    auto fresh = open_store(uri, DatabaseKey(test_key));
    ASSERT_TRUE(fresh) << fresh.error().message;
    auto after = whole_history(*fresh);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, before);
    ASSERT_TRUE(capture_local_item(*fresh, new_text_item("新的", "记事本", "notepad.exe", "desk")));
    EXPECT_EQ(whole_history(*old).error().kind, ErrorKind::broken);
}

}  // namespace
}  // namespace quorvel
