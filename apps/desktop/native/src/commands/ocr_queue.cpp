/*
 * Creates the wake signal and keeps its receiver in the process-wide state; a second start returns
 * the signal's error.
 */
#include "commands/ocr_queue.hpp"

namespace quorvel::desktop::commands {

Status start_ocr_queue(App& app, const AppState&) {
    auto receiver = create_ocr_wake_signal(app.process_wide().ocr_wake);
    if (!receiver) return std::unexpected(receiver.error());
    app.process_wide().ocr_wake_receiver.emplace(std::move(*receiver));
    return {};
}

}  // namespace quorvel::desktop::commands
