// Filing a shared change asks both queues about the entity and the item it concerns. Those
// questions are answered from indexes, never by reading every queued row, and answer as the
// questions of the queues' previous form did (a scan of shared_outbox, the item id read from each
// upload's payload); a database of that form gets the new column filled from its payloads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "previous_queue_form.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_changes.hpp"
#include "quorvel/support/clock.hpp"
#include "sqlite.hpp"
#include "store_fixture.hpp"
#include "sync_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;

// The manual clock starts here, well above zero, so the captured_at values that SetUp counts back
// from it stay positive: i39 is captured 39 seconds earlier, at queue_start - 39000.
constexpr std::int64_t queue_start = 100 * day_ms;
constexpr const char* other_owner = "env-0123:acct-9";

// Each test gets its own folder and store under a manual clock that moves only when a test
// advances it. The members depend on their order: the store opens a file in dir, so dir comes
// before it, and on the way out the store goes first, then the folder, then the clock.
class QueueIndexTest : public ::testing::Test {
  protected:
    ScopedManualClock clock{queue_start};
    TempDir dir;
    HistoryStore store = open_test_store(dir / "history.sqlite3");

    void SetUp() override {
        activate_owner(store);
        for (int i = 0; i < 40; ++i) {
            const std::string id = "i" + std::to_string(i);
            insert_item(
                store,
                {.id = id, .text = "文本 " + std::to_string(i), .captured_at = queue_start - i * 1000});
            // Every fourth item (i0, i4, up to i36) also carries an HTML format, so the random
            // changes meet items with and without one.
            if (i % 4 == 0) insert_format(store, id, "HTML Format", as_bytes("<b>" + id + "</b>"));
        }
        insert_group(store, work_group_id, "工作");
        insert_group(store, home_group_id, "家");
        // Rows of another account, which no filing may count or match.
        insert_shared_change(store, "x", other_owner, "item:" + text_fingerprint("文本 1"), 0, "{}", 0);
        // This row and the one above both concern i1, once through its text's fingerprint and once
        // through its id, so a lookup that forgot the owner would find them when asked about the
        // test account.
        exec_sql(store, (std::string("INSERT INTO sync_outbox (id, owner, payload, item_id) VALUES ('y', '") +
                         other_owner + R"(', '{"item":{"id":"i1"}}', 'i1'))")
                            .c_str());
    }

    // One random local change: favourites, groups, deletions and undo file shared changes,
    // captures queue uploads, and the service confirms some of what was queued.
    Status random_change(std::mt19937& rng) {
        // The id is drawn from the forty items of SetUp whatever their present state, so a change
        // may hit an item that is already deleted. The caller has to accept such refusals.
        const std::string id = "i" + std::to_string(rng() % 40);
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                return update_favorite(store, id, rng() % 2 == 0);
            case 3:
            case 4:
                return replace_item_groups(
                    store, id,
                    rng() % 3 ? std::vector<std::string>{rng() % 2 ? work_group_id : home_group_id}
                              : std::vector<std::string>{});
            case 5:
                return soft_delete_item(store, id);
            case 6:
                return restore_deleted_item(store, id);
            case 7: {
                // Only thirty texts are possible, so over a long run the same text is captured
                // again and again.
                auto item =
                    new_text_item("新文本 " + std::to_string(rng() % 30), "记事本", "notepad.exe", "desk");
                return capture_local_item(store, item);
            }
            case 8:
                exec_sql(
                    store,
                    "DELETE FROM shared_outbox WHERE rowid IN (SELECT rowid FROM shared_outbox ORDER BY rowid"
                    " LIMIT 1); DELETE FROM sync_outbox WHERE rowid IN (SELECT rowid FROM sync_outbox"
                    " ORDER BY rowid LIMIT 1)");
                return {};
            default:
                clock->advance(11'000);  // past the undo window
                return {};
        }
    }

    // What filing asks of both queues, answered through the indexes and as the previous form
    // answered it, for every item and entity of both accounts.
    void expect_same_answers(const std::string& where) {
        // The entity "groups" belongs to no item, so it is listed by hand. The others come from
        // the item rows, read without a filter on deletion, so deleted items are asked about too.
        std::vector<std::string> ids, entities = {"groups"};
        auto rows =
            sqlite::Statement::prepare(store.connection(), "SELECT id, 'item:' || fingerprint FROM items");
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->for_each_row([&] {
            ids.push_back(*rows->text(0));
            entities.push_back(*rows->text(1));
            return Status{};
        }));
        // An id that no item has: both forms must also agree on an item that is not there.
        ids.push_back("missing");
        for (const char* owner : {test_owner, other_owner}) {
            for (const std::string& id : ids) {
                auto asked = [&](const char* sql) {
                    return *sqlite::query_one<bool>(store.connection(), sql, owner, id);
                };
                // NOT INDEXED forbids SQLite any index on the table, so the second question has to
                // go through the rows and take the id from each payload. json_extract raises an
                // error on malformed JSON, so this comparison needs every payload it reads to be
                // valid.
                ASSERT_EQ(
                    asked("SELECT EXISTS (SELECT 1 FROM sync_outbox WHERE owner = ?1 AND item_id = ?2)"),
                    asked("SELECT EXISTS (SELECT 1 FROM sync_outbox NOT INDEXED WHERE owner = ?1"
                          " AND json_extract(payload, '$.item.id') = ?2)"))
                    << where << ": " << owner << " " << id;
            }
            for (const std::string& entity : entities) {
                // The cached revision, or 0 without a cache row, plus the number of queued changes
                // to the entity: revision 4 with two queued changes gives 6. The table is pasted
                // in as text so that "shared_outbox NOT INDEXED" turns the same question into a
                // scan.
                auto base = [&](const char* table) {
                    return *sqlite::query_one<std::int64_t>(
                        store.connection(),
                        std::string(
                            "SELECT COALESCE((SELECT revision FROM shared_cache WHERE owner = ?1 AND entity"
                            " = ?2), 0) + (SELECT COUNT(*) FROM ") +
                            table + " WHERE owner = ?1 AND entity = ?2)",
                        owner, entity);
                };
                ASSERT_EQ(base("shared_outbox"), base("shared_outbox NOT INDEXED"))
                    << where << ": " << entity;
            }
        }
    }
};

TEST_F(QueueIndexTest, FilingAsksWhatThePreviousFormAsked) {
    // The fixed seed makes the sequence of changes repeatable, so a step named in a failure can be
    // reached again.
    std::mt19937 rng(7);
    for (int step = 0; step < 600; ++step) {
        clock->advance(100);
        Status st = random_change(rng);
        // Refusals of these two kinds are expected from random picks; any other error fails the
        // test.
        ASSERT_TRUE(st || st.error().kind == ErrorKind::not_found ||
                    st.error().kind == ErrorKind::invalid_input)
            << st.error().message;
        // Comparing is slow beside a single change, so it runs at steps 19, 39 and so on up to
        // 599, thirty times in all.
        if (step % 20 == 19) expect_same_answers("step " + std::to_string(step));
        // A fatal assertion inside expect_same_answers returns only from that function, so the
        // loop has to stop itself.
        if (HasFatalFailure()) return;
    }
    // With empty queues both forms would agree trivially; these two counts show that there was
    // something to find.
    EXPECT_GT(query_int(store, "SELECT COUNT(*) FROM sync_outbox"), 5);
    EXPECT_GT(query_int(store, "SELECT COUNT(*) FROM shared_outbox"), 20);
}

TEST_F(QueueIndexTest, FilingReadsNoQueueFromEndToEnd) {
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        store.connection(), SQLITE_TRACE_PROFILE,
        [](unsigned, void* ctx, void* p, void*) {
            // For this event p is the statement that has just finished. sqlite3_sql returns its
            // text with the parameters still in place, so it can be prepared again below.
            static_cast<std::vector<std::string>*>(ctx)->push_back(
                sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
            return 0;
        },
        &statements);
    ASSERT_TRUE(update_favorite(store, "i3", true));
    ASSERT_TRUE(soft_delete_item(store, "i3"));
    ASSERT_TRUE(restore_deleted_item(store, "i3"));
    ASSERT_TRUE(capture_local_item(store, new_text_item("文本 5", "记事本", "notepad.exe", "desk")));
    ASSERT_TRUE(purge_expired(store));
    // Tracing must end before the loop below: the EXPLAIN statements run on the same connection
    // and would be appended to the vector while it is being walked.
    sqlite3_trace_v2(store.connection(), 0, nullptr, nullptr);

    int asked = 0;
    for (const std::string& sql : statements) {
        if (sql.find("shared_outbox") == std::string::npos && sql.find("sync_outbox") == std::string::npos)
            continue;
        // A plain INSERT of values looks up no queue rows. One that contains a SELECT does, and
        // goes on to be explained.
        if (sql.starts_with("INSERT INTO") && sql.find("SELECT") == std::string::npos) continue;
        ++asked;
        auto stmt = sqlite::Statement::prepare(store.connection(), "EXPLAIN QUERY PLAN " + sql);
        ASSERT_TRUE(stmt) << stmt.error().message;
        std::string plan;
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail, one step of the plan per row.
        for (auto more = stmt->step(); more.value_or(false); more = stmt->step())
            plan += stmt->text(3).value() + "\n";
        // A lookup through an index reads SEARCH in the plan, while SCAN means a walk over the
        // whole table or a whole index. The last two patterns end in a newline or a space so that
        // a longer name beginning with o does not match.
        for (const char* scan : {"SCAN shared_outbox", "SCAN sync_outbox", "SCAN o\n", "SCAN o "})
            EXPECT_EQ(plan.find(scan), std::string::npos) << sql << "\n" << plan;
    }
    // Without this the test would pass if the filter above had skipped every statement.
    EXPECT_GE(asked, 4);
}

// A build that knows only the four columns of an upload queues into the file while this store has
// it open: its rows name their item in the payload alone, and still keep a second upload of the
// same item out. Another account's row does not, and a payload that does not read stops nothing.
TEST_F(QueueIndexTest, UploadsQueuedWithoutTheItemColumnAfterOpeningAreSeen) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "history.sqlite3").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    HistoryStore other_build(raw);
    // This connection bypasses open_store, so it has to be keyed by hand, and before anything
    // reads the file.
    exec_sql(other_build, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
    // The values are pasted between single quotes unescaped, so a payload given here must not
    // contain one.
    auto upload_of = [](const char* id, const char* owner, const std::string& payload) {
        return std::string("('") + id + "', '" + owner + "', '" + payload + "', NULL)";
    };
    exec_sql(
        other_build,
        ("INSERT INTO sync_outbox (id, owner, payload, envelope) VALUES " +
         upload_of("other-i2", test_owner, R"({"version":1,"historyOnly":true,"item":{"id":"i2"}})") + ", " +
         upload_of("other-i3", other_owner, R"({"version":1,"historyOnly":true,"item":{"id":"i3"}})") + ", " +
         upload_of("other-damaged", test_owner, "not json"))
            .c_str());

    for (const char* id : {"i2", "i3"}) ASSERT_TRUE(update_favorite(store, id, true)) << id;
    // The CASE keeps json_extract away from the payload "not json", which is queued under this
    // same owner and would otherwise make the whole count fail.
    auto uploads_of = [&](const char* id) {
        return query_int(
            store, std::string("SELECT COUNT(*) FROM sync_outbox WHERE owner = '") + test_owner +
                       "' AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.item.id') END = '" +
                       id + "'");
    };
    // The one upload of i2 is the other build's, so favouriting added none. The one of i3 is new,
    // since the row queued before it belongs to the other account and is not counted here.
    EXPECT_EQ(uploads_of("i2"), 1);
    EXPECT_EQ(uploads_of("i3"), 1);
}

TEST_F(QueueIndexTest, OpeningAStoreOfThePreviousFormFillsTheItemColumn) {
    exec_sql(store, "DELETE FROM sync_outbox");
    ASSERT_TRUE(update_favorite(store, "i2", true));
    ASSERT_TRUE(capture_local_item(store, new_text_item("新文本", "记事本", "notepad.exe", "desk")));
    // Ordering by name makes the text independent of the order of creation. IFNULL is needed
    // because automatic indexes have no sql, and a NULL would drop their line from group_concat.
    const std::string fresh_schema = query_text(store,
                                                "SELECT group_concat(type || name || IFNULL(sql, ''), "
                                                "char(10)) FROM (SELECT * FROM sqlite_master ORDER BY name)");
    // An item_id left NULL would make the whole expression NULL, which group_concat skips, so
    // after reopening an unfilled row would be missing from the text and the comparison would
    // fail.
    const std::string rows = query_text(store, "SELECT group_concat(id || '|' || item_id) FROM sync_outbox");
    install_previous_queue_form(store);
    // Added after both texts were taken, so the comparison of rows below has to leave it out.
    exec_sql(store, "INSERT INTO sync_outbox (id, owner, payload) VALUES ('damaged', 'o', 'not json')");

    HistoryStore reopened = open_test_store(dir / "history.sqlite3");
    EXPECT_EQ(query_text(reopened,
                         "SELECT group_concat(type || name || IFNULL(sql, ''), char(10)) FROM"
                         " (SELECT * FROM sqlite_master ORDER BY name)"),
              fresh_schema);
    EXPECT_EQ(query_text(reopened,
                         "SELECT group_concat(id || '|' || item_id) FROM sync_outbox WHERE id <> 'damaged'"),
              rows);
    // A payload that does not parse yields no item id: the row survives the opening with its
    // column NULL.
    EXPECT_EQ(query_text(reopened, "SELECT IFNULL(item_id, 'none') FROM sync_outbox WHERE id = 'damaged'"),
              "none");
}

}  // namespace
}  // namespace quorvel
