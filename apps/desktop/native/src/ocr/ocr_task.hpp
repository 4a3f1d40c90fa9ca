#pragma once
// The OCR task: one image's text, recognised on demand ("recognize_image") or by the background
// queue. Its blocking job takes the process-wide recognition lock for the whole recognition, so
// recognitions run strictly one after the other, reuses a stored text of this pipeline's version
// where the request allows, and holds the AppRuntime lock only to read the image and to store the
// result, never while the engine runs. A newly stored text is announced with "ocr_changed".
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "quorvel/model/image.hpp"

namespace quorvel::desktop::ocr {

// The longest language tag asked for, in UTF-8 bytes.
inline constexpr std::size_t max_language_tag_bytes = 64;

namespace task_text {
inline constexpr std::string_view bad_language = "识别语言无效";
inline constexpr std::string_view unreadable = "无法读取识别结果";
inline constexpr std::string_view image_gone = "图片已不存在";
inline constexpr std::string_view not_saved = "图片已不存在或识别结果保存失败";
// The command frame's text for a job that did not complete.
inline constexpr std::string_view job_lost = "后台任务失败，请重试";
}  // namespace task_text

struct StoredRecognition {
    OcrText text;
    bool is_new = false;  // recognised and stored by this call, not handed back from the store
};

// The recognition job, on a blocking worker. Without `force`, a stored text of this version is
// handed back when no language (or an empty one) is asked for or the asked tag equals its
// language byte for byte.
std::expected<StoredRecognition, std::string> recognize_stored_image(
    RuntimeLock& runtime, ProcessWide& process, std::string_view id,
    const std::optional<std::string>& language, bool force);

// The task: checks the tag's length, runs the job on the blocking pool and, for a new text, emits
// "ocr_changed" {id, recognizedAt, title} (a failed emit is ignored).
asio::awaitable<std::expected<OcrText, std::string>> ocr_background_task(App& app, AppState state,
                                                                         std::string id,
                                                                         std::optional<std::string> language,
                                                                         bool force);

// The "ocr_changed" payload, keys in the order id, recognizedAt, title.
std::string ocr_changed_payload(std::string_view id, const OcrText& text);

}  // namespace quorvel::desktop::ocr
