#pragma once
// Starting the background recognition queue "image-ocr-queue". The queue's worker is not part of
// this build yet: the start only records that it happened, so a second start fails as it must.
#include <string_view>

#include "app/app.hpp"

namespace quorvel::desktop::commands {

inline constexpr std::string_view ocr_worker_started_text = "OCR worker already started";

Status start_ocr_queue(App& app, const AppState& state);

}  // namespace quorvel::desktop::commands
