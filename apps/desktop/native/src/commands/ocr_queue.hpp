#pragma once
// Starting the background recognition queue "image-ocr-queue", and its wake signal. The queue's
// worker is not part of this build yet: the start only fills the wake signal's slot, so a second
// start fails as it must, and wake-ups are kept for the worker to come.
#include <cstdint>
#include <string_view>

#include "app/app.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view ocr_worker_started_text = "OCR worker already started";
// The version of the recognition written into every recognised text. A text of another version
// is not shown as the image's text and is recognised again.
inline constexpr std::uint32_t ocr_engine_version = 2;

Status start_ocr_queue(App& app, const AppState& state);

// Fills the process-wide slot of the queue's wake signal and gives the queue its receiving side;
// "OCR worker already started" when the slot is filled already (the first signal stays).
Result<WakeSignal*> create_ocr_wake_signal(App& app);

// Offers the queue one wake-up without waiting: there may be new images to recognise. Does nothing
// while the slot is empty (the queue was never started).
void wake_ocr_queue(App& app);

}  // namespace quorvel::desktop::commands
