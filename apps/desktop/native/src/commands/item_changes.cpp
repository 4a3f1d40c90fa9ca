/*
 * Turns three page requests into changes of one stored item: the favourite flag, a soft deletion
 * and its undo. The coroutines share one path: arguments are checked first, the store call runs as
 * a job, and history_changed is sent only once that job has succeeded. A failure at any step ends
 * the command there, so a refused change sends no event. An undo also wakes the OCR queue before
 * its event.
 */
#include "commands/item_changes.hpp"

#include "app/events.hpp"
#include "commands/answer_try.hpp"
#include "commands/change_event.hpp"
#include "commands/frame.hpp"
#include "commands/ocr_queue.hpp"
#include "quorvel/store/retention.hpp"

namespace quorvel::desktop::commands {

namespace {

// The job of one store change of the item under the AppRuntime lock; any store failure ("Record no
// longer exists", "Undo has expired", a database error) answers the command's fixed text.
template <class Op>
auto change_job(const AppState& state, Op op, std::string_view failed) {
    // The job keeps its own runtime handle, operation and text, so it depends neither on the
    // AppState reference nor on the storage behind the string_view. The fixed text covers store
    // failures only: an unusable lock is answered with its own text.
    return [runtime = state.runtime, op = std::move(op), failed = std::string(failed)] {
        return with_store(*runtime, op, StoreFailureRule::fixed_text(failed));
    };
}

asio::awaitable<CommandAnswer> set_favorite(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    // The id is read before the value, so a request lacking both is refused for the id.
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto value = args.required<bool>("value");
    QUORVEL_CO_TRY(value);

    auto op = [id = std::move(*id), value = *value](HistoryStore& store) {
        return update_favorite(store, id, value);
    };
    auto running = run_job<void>(app, change_job(*state, std::move(op), favorite_failed_text));
    auto changed = co_await std::move(running);
    QUORVEL_CO_TRY(changed);
    // The change is already stored here, so a failed event turns the answer into an error without
    // undoing it.
    co_return answer_after_event(app, event::history_changed, CommandAnswer::null());
}

asio::awaitable<CommandAnswer> delete_item(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);

    auto op = [id = std::move(*id)](HistoryStore& store) { return soft_delete_item(store, id); };
    auto running = run_job<void>(app, change_job(*state, std::move(op), delete_failed_text));
    auto changed = co_await std::move(running);
    QUORVEL_CO_TRY(changed);
    co_return answer_after_event(app, event::history_changed, CommandAnswer::null());
}

asio::awaitable<CommandAnswer> undo_delete(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);

    auto op = [id = std::move(*id)](HistoryStore& store) { return restore_deleted_item(store, id); };
    auto running = run_job<void>(app, change_job(*state, std::move(op), undo_delete_failed_text));
    auto changed = co_await std::move(running);
    QUORVEL_CO_TRY(changed);
    // A restored image may still lack its recognised text; the queue looks at once.
    wake_ocr_queue(app);
    // This comes after the wake so that a failed event, which answers an error, cannot keep a
    // restored item from the queue.
    co_return answer_after_event(app, event::history_changed, CommandAnswer::null());
}

}  // namespace

void start_set_favorite(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), set_favorite);
}

void start_delete_item(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), delete_item);
}

void start_undo_delete(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), undo_delete);
}

}  // namespace quorvel::desktop::commands
