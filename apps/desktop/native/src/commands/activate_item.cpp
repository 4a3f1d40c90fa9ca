/*
 * Answers the "activate_item" command: reads a history item, writes it or a draft to the clipboard
 * and, for the paste actions, pastes into the remembered target. The coroutine checks the
 * arguments, then awaits the write as a job and after it the paste as a second one. The write
 * holds the AppRuntime lock and hands on a copy of the target and its own sequence number, so the
 * paste needs no lock. Failures up to the write are errors; from then on each outcome is a text
 * answer.
 */
#include "commands/activate_item.hpp"

#include <optional>
#include <string>

#include "clipboard/paste.hpp"
#include "clipboard/write_back.hpp"
#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "commands/item_reads.hpp"
#include "commands/main_thread.hpp"
#include "quorvel/json/text.hpp"
#include "quorvel/store/reading.hpp"
#include "shell/panel.hpp"

namespace quorvel::desktop::commands {

namespace {

struct ActivationRequest {
    std::string id;
    std::optional<std::string> draft;
    bool text_only = false;
    bool smart_copy = false;
};

// What a paste needs from the write: where to paste, and the write's own sequence number.
struct WrittenItem {
    PasteTarget target;
    clipboard::OwnWrite own_write;
};

// The size is in bytes of UTF-8, not characters, and exactly `max_draft_bytes` still passes. A NUL
// is refused anywhere in the text.
bool is_acceptable_draft(std::string_view draft) {
    return !draft.empty() && draft.size() <= max_draft_bytes && draft.find('\0') == std::string_view::npos;
}

JobResult<WrittenItem> refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Under the AppRuntime lock from the item's read to the record of the write, so the capture
// worker, which checks under that lock, already finds the write's sequence number when the
// clipboard's change notice reaches it.
JobResult<WrittenItem> copy_item_to_clipboard(App& app, RuntimeLock& lock, const ActivationRequest& request) {
    auto runtime = lock.lock();
    if (!runtime) return refuse(lock_text::data);
    AppRuntime& r = **runtime;
    const std::string& id = request.id;

    auto item = r.store.use([&](HistoryStore& store) { return load_item(store, id); });
    if (!item) return refuse(item_gone_text);
    const bool is_image = item->kind == "image";
    // Tested before the draft, so "paste_plain" on an image gets this text whether or not a draft
    // came with it.
    if (request.text_only && is_image && !request.smart_copy) return refuse(activate_text::image_has_no_text);
    if (request.smart_copy && !request.draft) return refuse(activate_text::smart_copy_without_text);
    // An image takes a draft only for "copy_text"; "copy" or "paste" with one is refused even when
    // the draft equals the item's text.
    if (request.draft && ((is_image && !request.smart_copy) || !is_acceptable_draft(*request.draft)))
        return refuse(activate_text::bad_draft);

    // For an item "hello", "copy" with the draft "hello" still writes the stored formats, "copy"
    // with "hell" writes plain text, and "copy_text" with "hello" writes plain text too.
    const bool whole_item = !request.text_only && (!request.draft || *request.draft == item->text);
    // Both stay empty unless the whole item goes out, and empty is what makes the write plain
    // text.
    FormatMap formats;
    std::optional<Bytes> png;
    if (whole_item) {
        auto stored = r.store.use([&](HistoryStore& store) { return load_item_formats(store, id); });
        if (!stored) return refuse(activate_text::formats_unreadable);
        formats = std::move(*stored);
        if (is_image) {
            auto asset = r.store.use([&](HistoryStore& store) { return load_image_asset(store, id, false); });
            if (!asset) return refuse(activate_text::image_unreadable);
            png = std::move(*asset);
        }
    }

    clipboard::ClipboardPort port = clipboard::clipboard_port(app);
    const std::string& text = request.draft ? *request.draft : item->text;
    std::optional<ByteView> image;
    // Only a view: `png` owns the bytes and has to live until the write is done.
    if (png) image = ByteView(*png);
    // The writer's own reason is not shown: the page has one text for every failed write.
    auto written = clipboard::write_clipboard_item(port, text, formats, image);
    if (!written) return refuse(activate_text::write_failed);

    // Reached only by a successful write; a failed one leaves the earlier record as it was.
    r.own_clipboard_write = *written;
    // The target is copied while the lock is held, so a later change to it does not affect this
    // paste.
    return WrittenItem{r.paste_target, *written};
}

// The paste outside every lock; its reason, or nothing on success.
std::optional<std::string> paste_job(App& app, const WrittenItem& written) {
    platform::Platform& p = app.platform();
    clipboard::PastePort port{p.clipboard, p.windows, p.clock};
    auto pasted = clipboard::paste_to_target(port, written.target, written.own_write);
    if (!pasted) return pasted.error().message;
    return std::nullopt;
}

CommandAnswer text_answer(std::string_view text) {
    return CommandAnswer::json(json::quote(text));
}

asio::awaitable<CommandAnswer> activate_item(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto action = args.required<std::string>("action");
    QUORVEL_CO_TRY(action);
    auto draft = args.optional<std::string>("draft");
    QUORVEL_CO_TRY(draft);

    const bool paste = *action == "paste" || *action == "paste_plain";
    // Checked before the item is looked up: an unknown action on a missing item is reported as the
    // unknown action.
    if (!paste && *action != "copy" && *action != "copy_text")
        co_return CommandAnswer::error(std::string(activate_text::unknown_action));

    // "copy_text" sets both flags: the second makes the draft compulsory and lifts the ban on
    // images.
    ActivationRequest request{std::move(*id), std::move(*draft),
                              *action == "copy_text" || *action == "paste_plain", *action == "copy_text"};
    auto copying = [&app, runtime = state->runtime, request = std::move(request)] {
        return copy_item_to_clipboard(app, *runtime, request);
    };
    auto running = run_job<WrittenItem>(app, std::move(copying));
    JobResult<WrittenItem> written = co_await std::move(running);
    QUORVEL_CO_TRY(written);
    if (!paste) co_return text_answer(activate_text::copied);

    auto pasting = app.runtime().run_blocking<std::optional<std::string>>(
        [&app, written = *written] { return paste_job(app, written); });
    std::optional<std::optional<std::string>> outcome = co_await std::move(pasting);
    // Two levels: an empty outer value means the job never gave a result, which counts as a failed
    // paste, while an empty inner one means success.
    std::optional<std::string> reason = outcome ? std::move(*outcome) : std::string(job_lost_text);
    if (!reason) {
        shell::schedule_auto_hide(app);
        co_return text_answer(activate_text::paste_sent);
    }
    // The item is on the clipboard: the panel comes back for a paste by hand, shown or not.
    auto showing = run_on_main_thread<Status>(app, [&app] { return shell::show_panel_window(app); });
    // Awaited but not judged: a panel that cannot be shown leaves the answer as it is.
    std::optional<Status> shown = co_await std::move(showing);
    (void)shown;
    co_return text_answer(std::string(activate_text::not_pasted_prefix) + *reason);
}

}  // namespace

void start_activate_item(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), activate_item);
}

}  // namespace quorvel::desktop::commands
