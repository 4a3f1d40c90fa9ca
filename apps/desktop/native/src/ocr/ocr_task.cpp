/*
 * Takes one image from the store through the engine and back, in a blocking job that a coroutine
 * starts and awaits. The job holds the recognition lock throughout and takes the AppRuntime lock
 * twice, once to load and once to save. Failures travel back as text in the expected value, and
 * the coroutine emits its event after the job has returned and let go of both locks.
 */
#include "ocr/ocr_task.hpp"

#include "app/events.hpp"
#include "ocr/local_ocr.hpp"
#include "quorvel/json/text.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::ocr {

namespace {

std::unexpected<std::string> task_refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The version must match exactly, whatever language is asked for. Tags are not matched by prefix:
// a stored "en" does not answer a request for "en-US", so that image is recognised again.
bool reuses(const OcrText& stored, const std::optional<std::string>& language) {
    return stored.engine_version == ocr_engine_version &&
           (!language || language->empty() || *language == stored.language);
}

}  // namespace

std::expected<StoredRecognition, std::string> recognize_stored_image(
    RuntimeLock& runtime, ProcessWide& process, std::string_view id,
    const std::optional<std::string>& language, bool force) {
    // Declared first, released last: the AppRuntime lock always goes before the recognition lock.
    auto task = process.ocr_task_lock.lock();
    if (!task) return task_refuse(lock_text::ocr_task);

    OcrRequest request;
    request.language = language;
    {
        auto held = runtime.lock();
        if (!held) return task_refuse(lock_text::data);
        RecoveringStore& store = (*held)->store;
        if (!force) {
            // Two layers come back: the outer one fails when the read fails, the inner one is
            // empty when the image has no stored text, which falls through to loading the image.
            auto stored = store.use([&](HistoryStore& s) { return load_ocr_text(s, id); });
            if (!stored) return task_refuse(task_text::unreadable);
            if (*stored && reuses(**stored, language)) return StoredRecognition{std::move(**stored), false};
        }
        auto png = store.use([&](HistoryStore& s) { return load_image_asset(s, id, false); });
        if (!png) return task_refuse(task_text::image_gone);
        request.png = std::move(*png);
    }

    // The store is free for capture and the other commands while the engine runs.
    auto recognised = process.ocr_engine->recognize(std::move(request));
    if (!recognised) return std::unexpected(std::move(recognised.error().message));

    // The image may have been removed while the lock was free, so a failed save is an expected
    // outcome here. The store is reached anew through this second guard.
    auto held = runtime.lock();
    if (!held) return task_refuse(lock_text::data);
    auto saved = (*held)->store.use([&](HistoryStore& s) { return save_ocr(s, id, *recognised); });
    if (!saved) return task_refuse(task_text::not_saved);
    return StoredRecognition{std::move(*recognised), true};
}

std::string ocr_changed_payload(std::string_view id, const OcrText& text) {
    return "{\"id\":" + json::quote(id) + ",\"recognizedAt\":" + std::to_string(text.recognized_at) +
           ",\"title\":" + json::quote(ocr_title(text.text)) + "}";
}

asio::awaitable<std::expected<OcrText, std::string>> ocr_background_task(App& app, AppState state,
                                                                         std::string id,
                                                                         std::optional<std::string> language,
                                                                         bool force) {
    if (language && language->size() > max_language_tag_bytes) co_return task_refuse(task_text::bad_language);
    using Outcome = std::expected<StoredRecognition, std::string>;
    // The job gets its own copies because it runs on another thread; `id` is needed again below
    // for the payload.
    auto job = [runtime = state.runtime, process = app.process_wide_shared(), id, language, force] {
        return recognize_stored_image(*runtime, *process, id, language, force);
    };
    auto running = app.runtime().run_blocking<Outcome>(std::move(job));
    std::optional<Outcome> outcome = co_await std::move(running);
    // An empty optional means the job gave no outcome at all; a refusal by the job itself is the
    // error inside it.
    if (!outcome) co_return task_refuse(task_text::job_lost);
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    // The payload reads the text, so it has to be built before the next line moves that text out.
    if ((*outcome)->is_new) (void)app.emit(event::ocr_changed, ocr_changed_payload(id, (*outcome)->text));
    co_return std::move((*outcome)->text);
}

}  // namespace quorvel::desktop::ocr
