#include "commands/query_history.hpp"

#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "quorvel/model/results.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::commands {

namespace {

using QueryArgument = std::expected<HistoryQuery, std::string>;

// `query` is the call's argument as read when it came; `number` the first-page query's place among
// the page's queries, or none for a later page.
asio::awaitable<CommandAnswer> query_history(App& app, Arguments args, QueryArgument query,
                                             std::optional<std::uint64_t> number) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    QUORVEL_CO_TRY(query);

    auto job = [runtime = state->runtime, query = std::move(*query), queries = state->list_queries,
                number]() -> JobResult<HistoryPage> {
        auto superseded = [&] { return number && queries->load() != *number; };
        auto held = runtime->lock();
        if (!held) return std::unexpected(std::string(lock_text::data));
        auto page = (*held)->store.use([&](HistoryStore& store) -> Result<HistoryPage> {
            // Superseded while it waited for the store: nothing to search for.
            if (superseded()) return fail(std::string(query_superseded_text), ErrorKind::interrupted);
            return search_history(store, query, superseded);
        });
        if (page) return std::move(*page);
        // Whatever else made the search fail (a filter naming no group, a search text over the
        // bound, a database error), the page list answers one fixed text.
        return std::unexpected(std::string(page.error().kind == ErrorKind::interrupted ? query_superseded_text
                                                                                       : query_failed_text));
    };
    auto running = run_job<HistoryPage>(app, std::move(job));
    auto page = co_await std::move(running);
    QUORVEL_CO_TRY(page);
    co_return CommandAnswer::json(encode_page_response(*page));
}

}  // namespace

void start_query_history(App& app, platform::Invocation invocation) {
    // Numbered here, in the order the page sent them, and not when a worker starts the task: two
    // workers can start two tasks in either order, and the newer query must never be the one taken
    // for superseded. A call whose query does not read takes no number and answers its error.
    QueryArgument query = Arguments(invocation.command, invocation.arguments)
                              .required_with<HistoryQuery>("query", parse_history_query);
    std::optional<std::uint64_t> number;
    if (auto state = app.state(); state && query && !query->before) number = ++*state->list_queries;
    start_command_task(app, std::move(invocation),
                       [query = std::move(query), number](App& app, Arguments args) {
                           return query_history(app, std::move(args), query, number);
                       });
}

}  // namespace quorvel::desktop::commands
