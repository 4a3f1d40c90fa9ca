#include "commands/ocr_queue.hpp"

namespace quorvel::desktop::commands {

Status start_ocr_queue(App& app, const AppState&) {
    if (app.process_wide().ocr_queue_started.exchange(true))
        return fail(std::string(ocr_worker_started_text));
    return {};
}

}  // namespace quorvel::desktop::commands
