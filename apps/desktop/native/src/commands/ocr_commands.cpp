/*
 * Answers two page commands about text recognition. Each start function hands its invocation to
 * start_command_task with a coroutine that awaits the work and turns the outcome into JSON or an
 * error text. recognize_image reads its arguments and leaves the rest to the OCR task;
 * get_ocr_languages asks the engine in a job and uses neither the arguments nor the app state.
 */
#include "commands/ocr_commands.hpp"

#include "commands/frame.hpp"
#include "ocr/ocr_task.hpp"
#include "quorvel/json/text.hpp"

namespace quorvel::desktop::commands {

namespace {

asio::awaitable<CommandAnswer> recognize_image(App& app, Arguments args) {
    // The checks run in the order state, id, language, force, and the first failure is the answer:
    // with {} the page hears only about the id.
    auto state = require_state(app, args.command());
    if (!state) co_return CommandAnswer::error(state.error());
    auto id = args.required<std::string>("id");
    if (!id) co_return CommandAnswer::error(id.error());
    auto language = args.optional<std::string>("language");
    if (!language) co_return CommandAnswer::error(language.error());
    auto force = args.required<bool>("force");
    if (!force) co_return CommandAnswer::error(force.error());

    auto task =
        ocr::ocr_background_task(app, std::move(*state), std::move(*id), std::move(*language), *force);
    std::expected<OcrText, std::string> text = co_await std::move(task);
    if (!text) co_return CommandAnswer::error(std::move(text.error()));
    std::string out;
    serialize_ocr_text(*text, out);
    co_return CommandAnswer::json(std::move(out));
}

// The list as a JSON value whose objects keep their keys sorted: "name" before "tag".
std::string languages_json(const std::vector<ocr::OcrLanguage>& languages) {
    std::string out = "[";
    for (const ocr::OcrLanguage& language : languages) {
        // The opening bracket already makes the size 1, so a comma goes before every object but
        // the first; an empty list gives [].
        if (out.size() > 1) out += ',';
        out += "{\"name\":" + json::quote(language.name) + ",\"tag\":" + json::quote(language.tag) + "}";
    }
    return out + "]";
}

asio::awaitable<CommandAnswer> get_ocr_languages(App& app, Arguments) {
    // The job captures the process-wide state rather than app, so it holds what it needs while it
    // runs elsewhere.
    auto job = [process = app.process_wide_shared()]() -> JobResult<std::string> {
        auto languages = process->ocr_engine->list_languages();
        if (!languages) return std::unexpected(std::move(languages.error().message));
        return languages_json(*languages);
    };
    auto running = run_job<std::string>(app, std::move(job));
    JobResult<std::string> answer = co_await std::move(running);
    if (!answer) co_return CommandAnswer::error(std::move(answer.error()));
    co_return CommandAnswer::json(std::move(*answer));
}

}  // namespace

void start_recognize_image(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), recognize_image);
}

void start_get_ocr_languages(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_ocr_languages);
}

}  // namespace quorvel::desktop::commands
