#include "commands/edit_item.hpp"

#include "app/events.hpp"
#include "commands/frame.hpp"
#include "ocr/engine_version.hpp"
#include "quorvel/store/text_edits.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> edit_item(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    if (!state) co_return CommandAnswer::error(state.error());
    auto id = args.required<std::string>("id");
    if (!id) co_return CommandAnswer::error(id.error());
    auto expected_text = args.required<std::string>("expectedText");
    if (!expected_text) co_return CommandAnswer::error(expected_text.error());
    auto text = args.optional<std::string>("text");
    if (!text) co_return CommandAnswer::error(text.error());
    auto action = args.required<std::string>("action");
    if (!action) co_return CommandAnswer::error(action.error());

    auto job = [runtime = state->runtime, id = std::move(*id), expected_text = std::move(*expected_text),
                text = std::move(*text), action = std::move(*action)] {
        return with_store(
            *runtime,
            [&](HistoryStore& store) { return edit_item_text(store, id, expected_text, text, action); },
            StoreFailureRule::pass_message());
    };
    auto running = run_job<ClipboardItem>(app, std::move(job));
    auto item = co_await std::move(running);
    if (!item) co_return CommandAnswer::error(item.error());
    // The edit is stored; a page that missed the event still has the answer.
    (void)app.emit(event::history_changed);
    // As "get_item" answers it: a recognised text of another engine version is not shown.
    if (item->ocr && item->ocr->engine_version != ocr::ocr_engine_version) item->ocr.reset();
    std::string out;
    serialize_clipboard_item(*item, out);
    co_return CommandAnswer::json(std::move(out));
}

}  // namespace

void start_edit_item(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), edit_item);
}

}  // namespace quorvel::desktop::commands
