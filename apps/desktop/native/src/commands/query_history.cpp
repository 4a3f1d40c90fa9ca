#include "commands/query_history.hpp"

#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "quorvel/model/results.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> query_history(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto query = args.required_with<HistoryQuery>(
        "query", [](const json::Value& v) { return parse_history_query(v); });
    QUORVEL_CO_TRY(query);

    auto job = [runtime = state->runtime, query = std::move(*query)] {
        // Whatever made the search fail (a filter naming no group, a search text over the bound, a
        // database error), the page list answers one fixed text.
        return with_store(
            *runtime, [&](HistoryStore& store) { return search_history(store, query); },
            StoreFailureRule::fixed_text(query_failed_text));
    };
    auto running = run_job<HistoryPage>(app, std::move(job));
    auto page = co_await std::move(running);
    QUORVEL_CO_TRY(page);
    co_return CommandAnswer::json(encode_page_response(*page));
}

}  // namespace

void start_query_history(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), query_history);
}

}  // namespace quorvel::desktop::commands
