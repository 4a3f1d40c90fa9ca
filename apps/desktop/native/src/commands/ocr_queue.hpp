#pragma once
// Starting the background recognition queue "image-ocr-queue", and waking it. The queue's worker is
// not part of this build yet: the start creates the wake signal (so a second start fails as it
// must, and wake-ups collect as they will for the worker) and keeps its receiving side for the
// worker.
#include <cstdint>
#include <string_view>

#include "app/app.hpp"
#include "commands/ocr_wake.hpp"

namespace quorvel::desktop::commands {

// The version of the recognition written into every recognised text. A text of another version
// is not shown as the image's text and is recognised again.
inline constexpr std::uint32_t ocr_engine_version = 2;

Status start_ocr_queue(App& app, const AppState& state);

// Tells the queue there may be new work, without waiting; see wake_ocr_queue(OcrWakeSlot&).
inline void wake_ocr_queue(App& app) {
    wake_ocr_queue(app.process_wide().ocr_wake);
}

}  // namespace quorvel::desktop::commands
