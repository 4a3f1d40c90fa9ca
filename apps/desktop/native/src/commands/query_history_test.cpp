#include "commands/query_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/frame.hpp"
#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::commands {
namespace {

using desktop::testing::Desktop;
using desktop::testing::error_of;
using desktop::testing::json_of;

std::string item_id(int n) {
    return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(n);
}

class QueryHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(desk.start({"quorvel", "--background"})); }

    void add_items(int count) {
        // Recent items, which the retention purge of the next opening keeps.
        const std::int64_t now = desk.world().clock.now_ms();
        auto runtime = desk.state().runtime->lock();
        (*runtime)->store.use([&](HistoryStore& store) {
            for (int n = 1; n <= count; ++n) {
                quorvel::testing::insert_item(store, {.id = item_id(n),
                                                      .text = "entry " + std::to_string(n),
                                                      .captured_at = now - 1000 * (10 - n)});
            }
            return Status{};
        });
    }

    nlohmann::json page(std::string_view query) {
        auto answer = desk.call("query_history", std::string(R"({"query":)") + std::string(query) + "}");
        EXPECT_TRUE(answer.ok()) << answer.text;
        return answer.ok() ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }

    Desktop desk;
};

TEST_F(QueryHistoryTest, PagesThroughTheWholeHistoryNewestFirst) {
    EXPECT_EQ(json_of(desk.call("query_history", R"({"query":{}})")),
              R"({"items":[],"nextCursor":null,"total":0})");
    add_items(5);

    std::vector<std::string> seen;
    nlohmann::json before = nullptr;
    for (int pages = 0; pages < 10; ++pages) {
        nlohmann::json query = {{"limit", 2}, {"before", before}};
        auto result = page(query.dump());
        EXPECT_EQ(result["total"], 5);
        for (const auto& item : result["items"]) seen.push_back(item["id"]);
        before = result["nextCursor"];
        if (before.is_null()) break;
        EXPECT_EQ(before[1], seen.back());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{item_id(5), item_id(4), item_id(3), item_id(2), item_id(1)}));

    // The key is kept under the fake user's data protection: a new process unlocks the same history.
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    EXPECT_EQ(page("{}")["total"], 5);
}

TEST_F(QueryHistoryTest, ArgumentsAndStoreFailures) {
    add_items(1);
    struct Case {
        std::string arguments;
        std::string error;  // empty: a page is answered
    };
    const std::vector<Case> cases{
        {"{}",
         "invalid args `query` for command `query_history`: command query_history missing required key "
         "query"},
        {R"({"query":{"limit":-1}})",
         "invalid args `query` for command `query_history`: number out of range for `limit`: expected an "
         "unsigned "
         "64-bit integer"},
        {R"({"query":{"filter":"group-none"}})", "查询失败，请重试"},
        {R"({"query":{"text":")" + std::string(1025, 'a') + R"("}})", "查询失败，请重试"},
        {R"({"query":{"text":")" + std::string(1024, 'a') + R"("}})", ""},
        {R"({"query":{"text":"entry","extra":1}})", ""},
        {R"({"query":{"limit":0}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.substr(0, 60));
        auto answer = desk.call("query_history", c.arguments);
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok()) << answer.text;
        } else {
            EXPECT_EQ(error_of(answer), c.error);
        }
    }
}

TEST_F(QueryHistoryTest, AJobWaitsForTheLockHolder) {
    auto answer = std::shared_ptr<platform::fake::Answer>();
    {
        auto held = desk.state().runtime->lock();
        answer = desk.world().shell.call_async("query_history", R"({"query":{}})");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(desk.world().shell.answered(answer));
    }
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return desk.world().shell.answered(answer); }));
    EXPECT_TRUE(answer->ok()) << answer->text;
}

// A search that a newer keystroke supersedes stops early and frees the store: a capture waiting
// behind it is stored once the next keystroke's query comes, the superseded query answers the
// superseded text instead of a page, and the newer query answers its page. A query for a later
// page never stops for a newer one.
TEST_F(QueryHistoryTest, ANewerSearchStopsTheRunningOneAndACaptureWaitingBehindItGoesOn) {
    add_items(400);
    // The running search reads every text with LIKE (its text holds a zero character). LIKE on the
    // store's connection is made to hold the first row until a newer first-page query has come, and
    // to count the rows read after it.
    struct Hold {
        std::shared_ptr<std::atomic<std::uint64_t>> queries;
        std::uint64_t first = 0;
        std::atomic<bool> running{false};
        std::atomic<int> after{0};
        std::atomic<bool> timed_out{false};
    } hold;
    hold.queries = desk.state().list_queries;
    auto like = [](sqlite3_context* context, int, sqlite3_value**) {
        auto& h = *static_cast<Hold*>(sqlite3_user_data(context));
        if (!h.running.exchange(true)) {
            h.first = h.queries->load();
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (h.queries->load() == h.first && !h.timed_out) {
                if (std::chrono::steady_clock::now() > limit) h.timed_out = true;
                std::this_thread::yield();
            }
        } else {
            ++h.after;
        }
        sqlite3_result_int(context, 0);
    };
    {
        auto runtime = desk.state().runtime->lock();
        (*runtime)->store.use([&](HistoryStore& store) -> Status {
            sqlite3_create_function(store.connection(), "like", 3, SQLITE_UTF8, &hold, like, nullptr,
                                    nullptr);
            return {};
        });
    }

    auto long_search = desk.world().shell.call_async("query_history", R"({"query":{"text":"entry\u0000"}})");
    ASSERT_TRUE(desk.world().shell.pump_until([&] { return hold.running.load(); }, std::chrono::seconds(60)));
    auto older_page =
        desk.world().shell.call_async("query_history", R"({"query":{"before":[99999999999999,""]}})");
    const std::size_t changes = desk.world().shell.count("history_changed");
    desk.world().clipboard.copy_text(u"copied during the search");
    // The capture waits for the store that the search holds.
    EXPECT_EQ(desk.world().shell.count("history_changed"), changes);
    EXPECT_FALSE(desk.world().shell.answered(long_search));

    auto next_keystroke = desk.world().shell.call_async("query_history", R"({"query":{"text":"entry 4"}})");
    ASSERT_TRUE(desk.world().shell.pump_until(
        [&] {
            return desk.world().shell.answered(long_search) && desk.world().shell.answered(next_keystroke) &&
                   desk.world().shell.answered(older_page) &&
                   desk.world().shell.count("history_changed") > changes;
        },
        std::chrono::seconds(60)));
    EXPECT_FALSE(hold.timed_out);
    EXPECT_EQ(long_search->kind, platform::fake::Answer::Kind::error);
    EXPECT_EQ(long_search->text, query_superseded_text);
    EXPECT_LT(hold.after.load(), 399) << "the superseded search stopped before reading every item";
    EXPECT_TRUE(next_keystroke->ok()) << next_keystroke->text;
    EXPECT_TRUE(older_page->ok()) << older_page->text;
    EXPECT_GE(nlohmann::json::parse(older_page->text)["total"], 400);
    // The capture was stored: a new process, whose connection has the engine's own LIKE (with
    // which a search may confirm the index's candidates), finds it.
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    EXPECT_EQ(page(R"({"text":"copied during"})")["total"], 1);
}

// The page sends a query, then at once a newer one (a refresh, then the next keystroke): the newer
// one answers its page and only the older can be the superseded one, whichever of the runtime's
// workers starts its task first.
TEST_F(QueryHistoryTest, OfTwoQueriesSentOneAfterTheOtherTheLaterAnswersItsPage) {
    add_items(3);
    for (int round = 0; round < 200; ++round) {
        auto older = desk.world().shell.call_async("query_history", R"({"query":{}})");
        auto newer = desk.world().shell.call_async("query_history", R"({"query":{"text":"entry"}})");
        ASSERT_TRUE(desk.world().shell.pump_until(
            [&] { return desk.world().shell.answered(older) && desk.world().shell.answered(newer); },
            std::chrono::seconds(60)));
        ASSERT_TRUE(newer->ok()) << "round " << round << ": " << newer->text;
        if (!older->ok()) {
            EXPECT_EQ(older->text, query_superseded_text);
        }
    }
}

class PromiseReply final : public platform::CommandReply {
  public:
    void resolve_json(std::string json) override { done.set_value(json); }
    void resolve_bytes(Bytes) override { done.set_value("<bytes>"); }
    void reject(std::string text) override { done.set_value("error: " + text); }
    std::promise<std::string> done;
};

TEST_F(QueryHistoryTest, AJobThatDiesHoldingTheLockLeavesItUnusable) {
    auto reply = std::make_shared<PromiseReply>();
    auto answered = reply->done.get_future();
    start_command_task(desk.app(), {"test_job", "{}", reply},
                       [](App& app, Arguments) -> asio::awaitable<CommandAnswer> {
                           auto job = [runtime = app.state()->runtime]() -> JobResult<int> {
                               auto held = runtime->lock();
                               throw std::runtime_error("the job died");
                           };
                           auto running = run_job<int>(app, std::move(job));
                           auto died = co_await std::move(running);
                           co_return died ? CommandAnswer::null() : CommandAnswer::error(died.error());
                       });
    EXPECT_EQ(answered.get(), "error: 后台任务失败，请重试");
    EXPECT_EQ(error_of(desk.call("query_history", R"({"query":{}})")), "数据锁不可用");
    EXPECT_EQ(error_of(desk.call("query_history", R"({"query":{}})")), "数据锁不可用");
}

}  // namespace
}  // namespace quorvel::desktop::commands
