/*
 * Runs one text edit as a command task. The arguments are read in a fixed order, the store makes
 * the edit in a blocking job under the runtime lock, and the item it returns is serialized as the
 * answer. The history event goes out only after the job has succeeded, so a refused edit tells the
 * page nothing.
 */
#include "commands/edit_item.hpp"

#include "app/events.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "commands/ocr_queue.hpp"
#include "quorvel/store/text_edits.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> edit_item(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto expected_text = args.required<std::string>("expectedText");
    QUORVEL_CO_TRY(expected_text);
    auto text = args.optional<std::string>("text");
    QUORVEL_CO_TRY(text);
    auto action = args.required<std::string>("action");
    QUORVEL_CO_TRY(action);

    // The job owns its strings and its own runtime handle, because it runs apart from this frame.
    // The inner lambda may capture by reference: with_store is done with it before the job
    // returns.
    auto job = [runtime = state->runtime, id = std::move(*id), expected_text = std::move(*expected_text),
                text = std::move(*text), action = std::move(*action)] {
        return with_store(
            *runtime,
            [&](HistoryStore& store) { return edit_item_text(store, id, expected_text, text, action); },
            StoreFailureRule::pass_message());
    };
    auto running = run_job<ClipboardItem>(app, std::move(job));
    auto item = co_await std::move(running);
    QUORVEL_CO_TRY(item);
    // The edit is stored; a page that missed the event still has the answer.
    (void)app.emit(event::history_changed);
    // As "get_item" answers it: a recognised text of another engine version is not shown.
    if (item->ocr && item->ocr->engine_version != ocr_engine_version) item->ocr.reset();
    std::string out;
    serialize_clipboard_item(*item, out);
    co_return CommandAnswer::json(std::move(out));
}

}  // namespace

void start_edit_item(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), edit_item);
}

}  // namespace quorvel::desktop::commands
