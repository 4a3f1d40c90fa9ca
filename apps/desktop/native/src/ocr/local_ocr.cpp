/*
 * Runs one recognition on a session that is already open. A recognizer is chosen, the picture is
 * decoded and laid on white, and the engine reads it once or twice; the lines are then joined,
 * normalised and stamped. The engine's scale rule and the picture's size decide whether a first
 * pass is needed to find the crop and the scale. Both passes draw on one deadline, and a failing
 * step ends the recognition with its error.
 */
#include "ocr/local_ocr.hpp"

#include <algorithm>
#include <variant>

#include "images/image_codec.hpp"
#include "ocr/ocr_image.hpp"
#include "ocr/ocr_text.hpp"

namespace quorvel::desktop::ocr {

namespace {

using platform::OcrRecognizer;

std::unexpected<Error> local_refuse(std::string_view text) {
    return fail(std::string(text));
}

// The engine of the asked language, else of the user's languages, else of the first installed one.
Result<std::unique_ptr<OcrRecognizer>> choose_recognizer(platform::OcrSession& session,
                                                         const platform::OcrEngineTexts& texts,
                                                         const std::optional<std::string>& language) {
    // The lookups have two ways to come back without an engine: an error, such as a malformed tag,
    // is handed on in its own words, while a null recognizer means the language is not available.
    auto installed = session.languages();
    if (!installed) return fail(engine_unavailable_text(texts));
    // Checked before the tag is looked at: without languages no tag can work.
    if (installed->empty()) return fail(texts.no_languages);
    if (language && !language->empty()) {
        auto chosen = session.for_language(*language);
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        // Turned into a failure here because the caller dereferences the recognizer without
        // looking for null.
        if (!*chosen) return local_refuse(ocr_text::language_unavailable);
        return chosen;
    }
    // Finding nothing for the user's languages is no failure; the first installed one is tried
    // instead. The check for an empty list above is what makes front() valid.
    if (auto preferred = session.for_user_profile()) return preferred;
    auto first = session.for_language(installed->front().tag);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return local_refuse(ocr_text::language_unavailable);
    return first;
}

Result<RgbaImage> decode_for_ocr(ByteView bytes) {
    // The size is tested first, so empty or one-byte input is not indexed. Whatever does not begin
    // with "BM" goes to the PNG decoder, which then refuses what it cannot read.
    const bool bmp = bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
    return decode_image_limited(bytes, bmp ? ImageFormat::bmp : ImageFormat::png);
}

// Clamped at zero, so a pass that starts after the deadline gets no time rather than a negative
// limit.
std::chrono::nanoseconds time_left(platform::Clock& clock, platform::Clock::Duration deadline) {
    return std::max(platform::Clock::Duration::zero(), deadline - clock.monotonic_now());
}

}  // namespace

std::string engine_start_failed_text(const platform::OcrEngineTexts& texts) {
    return "无法启动 " + texts.engine_name + " 离线文字识别";
}

std::string engine_unavailable_text(const platform::OcrEngineTexts& texts) {
    return texts.engine_name + " 离线 OCR 不可用";
}

std::string engine_task_ended_text(const platform::OcrEngineTexts& texts) {
    return texts.engine_name + " 文字识别任务异常结束";
}

Result<std::vector<platform::OcrLine>> recognize_bitmap(OcrRecognizer& recognizer,
                                                        const platform::BgraBitmap& bitmap,
                                                        std::chrono::nanoseconds time_limit) {
    auto lines = recognizer.recognize(bitmap, time_limit);
    if (!lines) return local_refuse(ocr_text::recognition_failed);
    return lines;
}

Result<OcrText> recognize_with_local_ocr(platform::OcrSession& session, const platform::OcrEngineTexts& texts,
                                         platform::Clock& clock, const OcrRequest& request) {
    // Taken before the recognizer is chosen and the image decoded, so their time counts as well.
    const auto deadline = clock.monotonic_now() + ocr_time_limit;
    auto recognizer = choose_recognizer(session, texts, request.language);
    if (!recognizer) return std::unexpected(std::move(recognizer.error()));
    OcrRecognizer& engine = **recognizer;

    auto decoded = decode_for_ocr(request.png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // by_text points into this local and is null when the engine follows the other rule, so it
    // serves as both flag and parameters.
    const platform::OcrScaleRule rule = engine.scale_rule();
    const auto* by_text = std::get_if<platform::OcrTextHeight>(&rule);
    // Measured before the crop: a small image keeps its treatment, and its factor, whatever box is
    // cut from it.
    const bool small = is_small_image(decoded->width, decoded->height);
    double scale = by_text ? 1.0 : ocr_scale_factor(decoded->width, decoded->height);
    platform::BgraBitmap bitmap = composite_over_white(*decoded);
    decoded->pixels = {};

    // The first pass at the image's own size finds the text: its box for a small image, its
    // height where the engine reads text best at a height.
    std::optional<std::vector<platform::OcrLine>> lines;
    // Kept when the second pass is only a second opinion on words the engine was unsure of.
    std::optional<std::vector<platform::OcrLine>> unsure_first;
    if (small || by_text) {
        auto first_pass = recognize_bitmap(engine, bitmap, time_left(clock, deadline));
        if (!first_pass) return std::unexpected(std::move(first_pass.error()));
        std::optional<PixelBox> box;
        if (small) box = text_crop_box(*first_pass, bitmap.width, bitmap.height);
        if (box) bitmap = crop_bitmap(bitmap, *box);
        if (by_text) {
            // Word heights from the first pass still hold for the cropped bitmap, since cropping
            // does not scale.
            scale = text_height_scale(*first_pass, *by_text, small);
            // Already read at the size the engine reads best: a second pass would read the same.
            if (!box &&
                ocr_resize_steps({bitmap.width, bitmap.height}, scale, engine.max_image_dimension()).empty())
                lines = std::move(*first_pass);
            else if (unsure_of_small_text(*first_pass, *by_text, small))
                unsure_first = std::move(*first_pass);
        }
    }
    if (!lines) {
        // Each step resizes the result of the one before, so the last size is what the engine
        // sees.
        for (ImageSize size :
             ocr_resize_steps({bitmap.width, bitmap.height}, scale, engine.max_image_dimension())) {
            auto resized = resize_lanczos3(bitmap, size);
            if (!resized) return local_refuse(ocr_text::recognition_failed);
            bitmap = std::move(*resized);
        }
        auto read = recognize_bitmap(engine, bitmap, time_left(clock, deadline));
        if (!read) return std::unexpected(std::move(read.error()));
        // A second pass without any counted word scores 0, and on a tie the second pass wins: 0.3
        // against 0.2 keeps the first, 0.3 against 0.3 the second. unsure_first is set only when
        // its mean exists, so the dereference holds.
        if (unsure_first && mean_word_confidence(*read).value_or(0) < *mean_word_confidence(*unsure_first))
            lines = std::move(*unsure_first);
        else
            lines = std::move(*read);
    }

    auto joined = join_ocr_lines(*lines);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // Asked after the reading; if it fails, the recognised text is given up too.
    auto language = engine.language_tag();
    if (!language) return std::unexpected(std::move(language.error()));
    OcrText text;
    text.engine_version = ocr_engine_version;
    text.text = normalize_ocr_text(*joined);
    text.language = std::move(*language);
    text.recognized_at = clock.now_ms();
    return text;
}

Result<std::vector<OcrLanguage>> probe_local_ocr(platform::OcrSession& session,
                                                 const platform::OcrEngineTexts& texts) {
    // The engine's own error is replaced by the general text, as in choose_recognizer, but an
    // empty list passes through.
    auto installed = session.languages();
    if (!installed) return fail(engine_unavailable_text(texts));
    return installed;
}

}  // namespace quorvel::desktop::ocr
