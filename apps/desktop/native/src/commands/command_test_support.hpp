#pragma once
// For the tests of the commands: the program started in the background on a fake world with its
// real store, rows written straight into that store, and tables of expected answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::commands::test_support {

using desktop::testing::Desktop;
using desktop::testing::error_of;
using desktop::testing::json_of;

// Ids in the store's UUID form; a higher n sorts later.
inline std::string item_id(int n) {
    std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

// One call and the answer expected of it: exact JSON, or the exact error text.
struct Expected {
    std::string command;
    std::string arguments;
    std::string answer;
    bool error = false;
};
inline Expected answers(std::string command, std::string arguments, std::string json) {
    return {std::move(command), std::move(arguments), std::move(json), false};
}
inline Expected refuses(std::string command, std::string arguments, std::string text) {
    return {std::move(command), std::move(arguments), std::move(text), true};
}

// Makes the lock unusable, as a holder that failed while holding it leaves it.
template <class Lock>
void poison(Lock& lock) {
    try {
        auto held = lock.lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
}

// Whether the recognition queue was woken since the last look, as its worker would find it.
class WakeWatch {
  public:
    bool woken(App& app) {
        const std::shared_ptr<ProcessWide>& process = app.process_wide_shared();
        if (process_.lock() != process) seen_ = 0;  // a new program, a new signal
        process_ = process;
        const std::uint64_t offered = process->ocr_wake.offered();
        return std::exchange(seen_, offered) != offered;
    }

  private:
    std::weak_ptr<ProcessWide> process_;
    std::uint64_t seen_ = 0;
};

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(desk.start({"quorvel", "--background"})); }

    // Runs `f` with the program's store, under the AppRuntime lock as every store user does.
    template <class F>
    void with_store(F&& f) {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        (void)(*runtime)->store.use([&](HistoryStore& store) {
            f(store);
            return Status{};
        });
    }

    // A recent item (the retention purge keeps it) captured `age_ms` ago on this device.
    void add_item(quorvel::testing::ItemRow row, std::int64_t age_ms = 1000) {
        if (row.device == "desk") row.device = desk.state().device_name;
        row.captured_at = now_ms() - age_ms;
        with_store([&](HistoryStore& store) { quorvel::testing::insert_item(store, row); });
    }

    void sql(const char* statement) {
        with_store([&](HistoryStore& store) { quorvel::testing::exec_sql(store, statement); });
    }
    std::int64_t query_int(const std::string& statement) {
        std::int64_t value = 0;
        with_store([&](HistoryStore& store) { value = quorvel::testing::query_int(store, statement); });
        return value;
    }

    // Every read and write of the items table fails with a database error until mended: a temporary
    // view of that name hides the table from the program's connection.
    void break_items_table() { sql("CREATE TEMP VIEW items AS SELECT 1 AS gone"); }
    void mend_items_table() { sql("DROP VIEW temp.items"); }

    std::int64_t now_ms() { return desk.world().clock.now_ms(); }
    void advance_ms(std::int64_t ms) { desk.world().clock.advance(std::chrono::milliseconds(ms)); }

    void expect_answers(const std::vector<Expected>& cases) {
        for (const Expected& c : cases) {
            SCOPED_TRACE(c.command + " " + c.arguments.substr(0, 80));
            auto answer = desk.call(c.command, c.arguments);
            if (c.error) {
                EXPECT_EQ(error_of(answer), c.answer);
            } else {
                EXPECT_EQ(json_of(answer), c.answer);
            }
        }
    }

    Desktop desk;
};

}  // namespace quorvel::desktop::commands::test_support
