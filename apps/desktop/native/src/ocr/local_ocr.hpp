#pragma once
// Recognising the text of one stored image with the device's engine, and listing the engine's
// languages. Nothing leaves the device. These are the bodies that run on the engine's thread with
// an open session (see engine_host.hpp): choosing the engine by language, preparing the image
// (see ocr_image.hpp), and assembling the text (see ocr_text.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ocr/engine_version.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/ocr_engine.hpp"
#include "quorvel/model/image.hpp"
#include "quorvel/support/bytes.hpp"

namespace quorvel::desktop::ocr {

// Every recognition ends within this time of work, its first pass included: a
// hung engine is cancelled and the recognition fails, so it cannot keep the recognition lock for
// good. A dense 1920 × 1080 screen of Chinese text takes about 23 s of one busy core
// (bench/ocr_bench), so a dense 4K screenshot takes about 90 s; this leaves room for that on a
// machine several times slower. Only an engine that has stopped making progress waits this long.
inline constexpr std::chrono::seconds ocr_time_limit{300};

namespace ocr_text {
inline constexpr std::string_view language_unavailable = "此识别语言不可用，请选择已安装的语言";
inline constexpr std::string_view recognition_failed = "图片文字识别失败，请重试";
}  // namespace ocr_text

// The failures that name the engine, in the words its backend gives for it.
std::string engine_start_failed_text(const platform::OcrEngineTexts& texts);
std::string engine_unavailable_text(const platform::OcrEngineTexts& texts);
std::string engine_task_ended_text(const platform::OcrEngineTexts& texts);

struct OcrRequest {
    Bytes png;
    std::optional<std::string> language;  // none or empty: the user's languages
};

using OcrLanguage = platform::OcrLanguageInfo;

// Recognises the request's image: the engine for its language, the image decoded (PNG or BMP by
// its content), cropped and scaled by the engine's rule and fitted, recognised, its lines joined
// and normalised; the
// language is the one the engine really used and the time the clock's after recognising.
Result<OcrText> recognize_with_local_ocr(platform::OcrSession& session, const platform::OcrEngineTexts& texts,
                                         platform::Clock& clock, const OcrRequest& request);

// The installed languages in the engine's order; an empty list is no failure.
Result<std::vector<OcrLanguage>> probe_local_ocr(platform::OcrSession& session,
                                                 const platform::OcrEngineTexts& texts);

// One prepared bitmap through the engine; any failure of the engine (its time limit passed too)
// gives "图片文字识别失败，请重试".
Result<std::vector<platform::OcrLine>> recognize_bitmap(platform::OcrRecognizer& recognizer,
                                                        const platform::BgraBitmap& bitmap,
                                                        std::chrono::nanoseconds time_limit);

}  // namespace quorvel::desktop::ocr
