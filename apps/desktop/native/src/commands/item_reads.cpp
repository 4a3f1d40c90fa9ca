#include "commands/item_reads.hpp"

#include <algorithm>

#include "commands/answer_try.hpp"
#include "commands/frame.hpp"
#include "commands/ocr_queue.hpp"
#include "quorvel/model/results.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::commands {

namespace {

// Each read answers one fixed text of its command for any failure of its store call (no such item,
// a deleted item, a missing image row, a database error): the store's message is not shown.

asio::awaitable<CommandAnswer> get_item(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);

    auto job = [runtime = state->runtime, id = std::move(*id)] {
        return with_store(
            *runtime, [&](HistoryStore& store) { return load_item(store, id); },
            StoreFailureRule::fixed_text(item_gone_text));
    };
    auto running = run_job<ClipboardItem>(app, std::move(job));
    auto item = co_await std::move(running);
    QUORVEL_CO_TRY(item);
    // The store reads any recognised text; the panel shows only one of the current engine, which
    // the queue will recognise again otherwise.
    if (item->ocr && item->ocr->engine_version != ocr_engine_version) item->ocr.reset();
    std::string out;
    serialize_clipboard_item(*item, out);
    co_return CommandAnswer::json(std::move(out));
}

asio::awaitable<CommandAnswer> get_image(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);
    auto id = args.required<std::string>("id");
    QUORVEL_CO_TRY(id);
    auto thumbnail = args.required<bool>("thumbnail");
    QUORVEL_CO_TRY(thumbnail);

    auto job = [runtime = state->runtime, id = std::move(*id), thumbnail = *thumbnail] {
        return with_store(
            *runtime, [&](HistoryStore& store) { return load_image_asset(store, id, thumbnail); },
            StoreFailureRule::fixed_text(image_gone_text));
    };
    auto running = run_job<Bytes>(app, std::move(job));
    auto png = co_await std::move(running);
    QUORVEL_CO_TRY(png);
    // The PNG goes to the page as it is stored: a binary body, never text or base64 in JSON.
    co_return CommandAnswer::binary(std::move(*png));
}

asio::awaitable<CommandAnswer> list_sources(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);

    auto job = [runtime = state->runtime] {
        return with_store(
            *runtime, [](HistoryStore& store) { return count_by_source(store); },
            StoreFailureRule::fixed_text(sources_failed_text));
    };
    auto running = run_job<std::vector<SourceCount>>(app, std::move(job));
    auto sources = co_await std::move(running);
    QUORVEL_CO_TRY(sources);
    co_return CommandAnswer::json(encode_source_counts(*sources));
}

// The devices of the history, with this device always among them exactly once: when it has no
// items it comes last with count 0, so the device filter can always offer it.
asio::awaitable<CommandAnswer> list_devices(App& app, Arguments args) {
    auto state = require_state(app, args.command());
    QUORVEL_CO_TRY(state);

    auto job = [runtime = state->runtime,
                device = state->device_name]() -> JobResult<std::vector<DeviceCount>> {
        auto devices = with_store(
            *runtime, [&](HistoryStore& store) { return count_by_device(store, device); },
            StoreFailureRule::fixed_text(devices_failed_text));
        if (!devices) return devices;
        if (std::none_of(devices->begin(), devices->end(), [](const DeviceCount& d) { return d.is_local; })) {
            devices->push_back({device, 0, true});
        }
        return devices;
    };
    auto running = run_job<std::vector<DeviceCount>>(app, std::move(job));
    auto devices = co_await std::move(running);
    QUORVEL_CO_TRY(devices);
    co_return CommandAnswer::json(encode_device_counts(*devices));
}

}  // namespace

void start_get_item(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_item);
}

void start_get_image(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), get_image);
}

void start_list_sources(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), list_sources);
}

void start_list_devices(App& app, platform::Invocation invocation) {
    start_command_task(app, std::move(invocation), list_devices);
}

}  // namespace quorvel::desktop::commands
