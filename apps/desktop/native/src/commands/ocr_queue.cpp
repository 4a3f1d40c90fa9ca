#include "commands/ocr_queue.hpp"

namespace quorvel::desktop::commands {

Status start_ocr_queue(App& app, const AppState&) {
    auto signal = create_ocr_wake_signal(app);
    if (!signal) return std::unexpected(signal.error());
    return {};
}

Result<WakeSignal*> create_ocr_wake_signal(App& app) {
    ProcessWide& process = app.process_wide();
    if (process.ocr_queue_started.exchange(true)) return fail(std::string(ocr_worker_started_text));
    return &process.ocr_wake;
}

void wake_ocr_queue(App& app) {
    ProcessWide& process = app.process_wide();
    if (process.ocr_queue_started.load()) process.ocr_wake.offer();
}

}  // namespace quorvel::desktop::commands
