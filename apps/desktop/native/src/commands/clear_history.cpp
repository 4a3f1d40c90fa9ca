#include "commands/clear_history.hpp"

#include "app/events.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "commands/ocr_queue.hpp"
#include "quorvel/model/results.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/crypto.hpp"

namespace quorvel::desktop::commands {

namespace {

// Clears under one hold of the AppRuntime lock: the store's marks, the new token and the undo
// record, so that nobody sees a clear without its undo record. A clear that removed nothing makes
// no record and leaves an older pending clear undoable.
JobResult<ClearUndoToken> clear_job(RuntimeLock& lock) {
    auto runtime = lock.lock();
    if (!runtime) return std::unexpected(std::string(lock_text::data));
    auto cleared = (*runtime)->store.use([](HistoryStore& store) { return mark_history_cleared(store); });
    if (!cleared) return std::unexpected(std::string(clear_failed_text));
    ClearUndoToken token{new_uuid_v4(), cleared->ids.size(), cleared->deleted_at + clear_token_lifetime_ms};
    if (!cleared->ids.empty()) {
        (*runtime)->pending_clear =
            ClearUndoRecord{token.token, std::move(cleared->ids), cleared->deleted_at};
    }
    return token;
}

// Checks the token against the pending record, restores and empties the record under one hold of
// the lock, so that two undos with one token restore once. A failed restore keeps the record: a
// database failure may pass, and the window check is the store's.
JobResult<std::uint64_t> undo_clear_job(RuntimeLock& lock, const std::string& token) {
    auto runtime = lock.lock();
    if (!runtime) return std::unexpected(std::string(lock_text::data));
    std::optional<ClearUndoRecord>& pending = (*runtime)->pending_clear;
    if (!pending) return std::unexpected(std::string(clear_undo_expired_text));
    if (pending->token != token) return std::unexpected(std::string(clear_replaced_text));
    auto restored = (*runtime)->store.use([&](HistoryStore& store) {
        return restore_cleared_items(store, pending->item_ids, pending->cleared_at);
    });
    if (!restored) return std::unexpected(restored.error().message);
    pending.reset();
    return *restored;
}

asio::awaitable<CommandAnswer> clear_history(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);

    auto running = run_job<ClearUndoToken>(app, [runtime = state->runtime] { return clear_job(*runtime); });
    auto token = co_await std::move(running);
    QUORVEL_CO_TRY(token);
    // The clear stands whether or not the page hears of it now.
    (void)app.emit(event::history_changed);
    co_return CommandAnswer::json(encode_clear_token_response(*token));
}

asio::awaitable<CommandAnswer> undo_clear_history(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto token = args.required<std::string>("token");
    QUORVEL_CO_TRY(token);

    auto job = [runtime = state->runtime, token = std::move(*token)] {
        return undo_clear_job(*runtime, token);
    };
    auto running = run_job<std::uint64_t>(app, std::move(job));
    auto restored = co_await std::move(running);
    QUORVEL_CO_TRY(restored);
    // Restored images may still lack their recognised text; the queue looks at once.
    wake_ocr_queue(app);
    (void)app.emit(event::history_changed);
    co_return CommandAnswer::json(std::to_string(*restored));
}

}  // namespace

void start_clear_history(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), clear_history);
}

void start_undo_clear_history(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), undo_clear_history);
}

}  // namespace quorvel::desktop::commands
