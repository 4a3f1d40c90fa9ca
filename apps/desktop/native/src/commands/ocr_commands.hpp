#pragma once
// Text recognition on demand: "recognize_image" {id, language, force} recognises one image (or
// hands back the text already stored for it) through the OCR task, which announces a new text with
// "ocr_changed"; "get_ocr_languages" lists the engine's installed languages as [{name, tag}].
#include "app/app.hpp"
#include "platform/api/shell.hpp"

namespace quorvel::desktop::commands {

void start_recognize_image(App& app, platform::Invocation invocation);
void start_get_ocr_languages(App& app, platform::Invocation invocation);

}  // namespace quorvel::desktop::commands
