#include "commands/ocr_text_commands.hpp"

#include <optional>
#include <string>

#include "app/events.hpp"
#include "clipboard/write_back.hpp"
#include "commands/frame.hpp"
#include "ocr/engine_version.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::commands {

namespace {

namespace text = ocr_text_command;

template <class T>
JobResult<T> refuse(std::string_view answer) {
    return std::unexpected(std::string(answer));
}

// Under the AppRuntime lock from the read of the stored text to the record of the write, so the
// capture worker already knows the write as the program's own when its change notice arrives.
JobResult<std::monostate> copy_ocr_text_to_clipboard(App& app, RuntimeLock& lock, const std::string& id,
                                                     const std::optional<std::string>& chosen) {
    auto runtime = lock.lock();
    if (!runtime) return refuse<std::monostate>(lock_text::data);
    AppRuntime& r = **runtime;
    auto stored = r.store.use([&](HistoryStore& store) { return load_ocr_text(store, id); });
    if (!stored) return refuse<std::monostate>(text::unreadable);
    // Also with a text of its own: the command copies only from a recognised image.
    if (!*stored || (*stored)->engine_version != ocr::ocr_engine_version)
        return refuse<std::monostate>(text::not_recognised);
    const std::string& copied = chosen ? *chosen : (*stored)->text;
    if (!is_acceptable_ocr_text(copied)) return refuse<std::monostate>(text::nothing_to_copy);

    clipboard::ClipboardPort port = clipboard::clipboard_port(app);
    // The writer's own reason is not shown: the page has one text for every failed write.
    auto written = clipboard::write_clipboard_item(port, copied, FormatMap{}, std::nullopt);
    if (!written) return refuse<std::monostate>(text::write_failed);
    r.own_clipboard_write = *written;
    return std::monostate{};
}

JobResult<ClipboardItem> save_ocr_text_item(RuntimeLock& lock, const std::string& device,
                                            const std::string& id, const std::string& chosen) {
    auto runtime = lock.lock();
    if (!runtime) return refuse<ClipboardItem>(lock_text::data);
    RecoveringStore& store = (*runtime)->store;
    // Only proves that a live image with this id exists; the bytes are not used.
    if (!store.use([&](HistoryStore& s) { return load_image_asset(s, id, true); }))
        return refuse<ClipboardItem>(text::image_gone);
    ClipboardItem item =
        new_text_item(chosen, std::string(text::source), std::string(text::source_id), device);
    if (!store.use([&](HistoryStore& s) { return capture_local_item(s, item); }))
        return refuse<ClipboardItem>(text::not_saved);
    // After a merge the entry keeps the id it had.
    auto stored_id =
        store.use([&](HistoryStore& s) { return find_item_by_fingerprint(s, item.fingerprint); });
    if (!stored_id) return refuse<ClipboardItem>(text::unreadable_entry);
    auto entry = store.use([&](HistoryStore& s) { return load_item(s, *stored_id); });
    if (!entry) return refuse<ClipboardItem>(text::unreadable_entry);
    return std::move(*entry);
}

asio::awaitable<CommandAnswer> copy_ocr_text(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    if (!state) co_return CommandAnswer::error(state.error());
    auto id = args.required<std::string>("id");
    if (!id) co_return CommandAnswer::error(id.error());
    auto chosen = args.optional<std::string>("text");
    if (!chosen) co_return CommandAnswer::error(chosen.error());

    auto job = [&app, runtime = state->runtime, id = std::move(*id), chosen = std::move(*chosen)] {
        return copy_ocr_text_to_clipboard(app, *runtime, id, chosen);
    };
    auto running = run_job<std::monostate>(app, std::move(job));
    JobResult<std::monostate> copied = co_await std::move(running);
    if (!copied) co_return CommandAnswer::error(std::move(copied.error()));
    co_return CommandAnswer::null();
}

asio::awaitable<CommandAnswer> convert_ocr_to_text(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    if (!state) co_return CommandAnswer::error(state.error());
    auto id = args.required<std::string>("id");
    if (!id) co_return CommandAnswer::error(id.error());
    auto chosen = args.required<std::string>("text");
    if (!chosen) co_return CommandAnswer::error(chosen.error());
    if (!is_acceptable_ocr_text(*chosen)) co_return CommandAnswer::error(std::string(text::invalid_text));

    auto job = [runtime = state->runtime, device = state->device_name, id = std::move(*id),
                chosen = std::move(*chosen)] { return save_ocr_text_item(*runtime, device, id, chosen); };
    auto running = run_job<ClipboardItem>(app, std::move(job));
    JobResult<ClipboardItem> entry = co_await std::move(running);
    if (!entry) co_return CommandAnswer::error(std::move(entry.error()));
    // The entry is stored either way; a list that misses the event refreshes at its next change.
    (void)app.emit(event::history_changed);
    std::string out;
    serialize_clipboard_item(*entry, out);
    co_return CommandAnswer::json(std::move(out));
}

}  // namespace

bool is_acceptable_ocr_text(std::string_view text) {
    return !trim_white_space(text).empty() && text.size() <= max_ocr_command_text_bytes &&
           text.find('\0') == std::string_view::npos;
}

void start_copy_ocr_text(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), copy_ocr_text);
}

void start_convert_ocr_to_text(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), convert_ocr_to_text);
}

}  // namespace quorvel::desktop::commands
