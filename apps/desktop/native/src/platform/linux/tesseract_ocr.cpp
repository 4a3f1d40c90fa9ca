#include "platform/linux/tesseract_ocr.hpp"

#include <leptonica/allheaders.h>
#include <malloc.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <time.h>

#include <chrono>
#include <cstdlib>

#include "platform/linux/tessdata_languages.hpp"

namespace quorvel::linux_desktop {

namespace {

constexpr const char* debian_tessdata = "/usr/share/tesseract-ocr/5/tessdata";

// The time the calling thread has run: Tesseract works on it alone (see the header), so this is
// the recognition's own work, however busy the machine is.
std::chrono::nanoseconds thread_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Cancel {
    std::chrono::nanoseconds deadline;
    bool cancelled = false;
};

// Asked by Tesseract after each word, on the recognising thread.
bool past_deadline(void* data, int) {
    auto* cancel = static_cast<Cancel*>(data);
    if (thread_time() >= cancel->deadline) cancel->cancelled = true;
    return cancel->cancelled;
}

std::string owned_text(char* text) {
    std::string out = text ? text : "";
    delete[] text;
    return out;
}

std::string without_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

class TesseractSession;

class TesseractRecognizer final : public platform::OcrRecognizer {
  public:
    TesseractRecognizer(tesseract::TessBaseAPI& api, std::string tag) : api_(api), tag_(std::move(tag)) {}

    std::uint32_t max_image_dimension() override { return tesseract_max_side - 2 * tesseract_border; }
    platform::OcrScaleRule scale_rule() override { return tesseract_text_height; }

    Result<std::vector<platform::OcrLine>> recognize(const platform::BgraBitmap& bitmap,
                                                     std::chrono::nanoseconds time_limit) override {
        if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > max_image_dimension() ||
            bitmap.height > max_image_dimension())
            return fail("Tesseract takes no image of this size");
        // Tesseract reads four bytes a pixel as red, green, blue, alpha; the picture goes inside a
        // white border (see the header).
        const std::uint32_t width = bitmap.width + 2 * tesseract_border;
        const std::uint32_t height = bitmap.height + 2 * tesseract_border;
        Bytes rgba(std::size_t{width} * height * 4, 255);
        for (std::uint32_t y = 0; y < bitmap.height; ++y) {
            const std::uint8_t* from = bitmap.pixels.data() + std::size_t{y} * bitmap.width * 4;
            std::uint8_t* to =
                rgba.data() + (std::size_t{y + tesseract_border} * width + tesseract_border) * 4;
            for (std::uint32_t x = 0; x < bitmap.width; ++x, from += 4, to += 4) {
                to[0] = from[2];
                to[1] = from[1];
                to[2] = from[0];
            }
        }
        api_.SetImage(rgba.data(), static_cast<int>(width), static_cast<int>(height), 4,
                      static_cast<int>(width * 4));

        Cancel cancel{thread_time() + time_limit};
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = past_deadline;
        monitor.cancel_this = &cancel;
        const int recognised = api_.Recognize(&monitor);
        if (cancel.cancelled || recognised != 0) {
            api_.Clear();
            return fail(cancel.cancelled ? "Tesseract stopped at the recognition's time limit"
                                         : "Tesseract could not recognise the image");
        }
        std::vector<platform::OcrLine> lines = read_lines();
        api_.Clear();  // the image and its results; the language stays loaded
        return lines;
    }

    Result<std::string> language_tag() override { return tag_; }

  private:
    // The lines in reading order with their words and word boxes in pixels of the picture without
    // its border; lines without text are left out.
    std::vector<platform::OcrLine> read_lines() {
        std::vector<platform::OcrLine> lines;
        std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        if (!it) return lines;
        bool have_line = false;
        do {
            if (!have_line || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                lines.push_back({without_line_end(owned_text(it->GetUTF8Text(tesseract::RIL_TEXTLINE))), {}});
                have_line = true;
            }
            if (it->Empty(tesseract::RIL_WORD)) continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
            lines.back().words.push_back({owned_text(it->GetUTF8Text(tesseract::RIL_WORD)),
                                          double(left) - tesseract_border, double(top) - tesseract_border,
                                          double(right - left), double(bottom - top),
                                          it->Confidence(tesseract::RIL_WORD) / 100.0});
        } while (it->Next(tesseract::RIL_WORD));
        std::erase_if(lines, [](const platform::OcrLine& line) { return line.text.empty(); });
        return lines;
    }

    tesseract::TessBaseAPI& api_;
    std::string tag_;
};

class TesseractSession final : public platform::OcrSession {
  public:
    explicit TesseractSession(std::filesystem::path tessdata) : tessdata_(std::move(tessdata)) {
        // No nested or outer OpenMP teams for Tesseract on this thread (see the header).
        omp_set_max_active_levels(0);
    }

    ~TesseractSession() override {
        unload();
        // Tesseract's data is many small allocations; hand the freed memory back to the system.
        malloc_trim(0);
    }

    Result<std::vector<platform::OcrLanguageInfo>> languages() override {
        std::vector<platform::OcrLanguageInfo> out;
        for (const TessdataLanguage& language : installed_tessdata(tessdata_))
            out.push_back({language.tag, language_display_name(language.tag)});
        return out;
    }

    Result<std::unique_ptr<platform::OcrRecognizer>> for_language(std::string_view tag) override {
        if (!is_language_tag(tag)) return fail("识别语言“" + std::string(tag) + "”不是有效的语言标记");
        const std::vector<TessdataLanguage> installed = installed_tessdata(tessdata_);
        auto found = matching_language(tag, installed);
        if (!found) return std::unique_ptr<platform::OcrRecognizer>();
        return recognizer_for(installed[*found]);
    }

    std::unique_ptr<platform::OcrRecognizer> for_user_profile() override {
        const std::vector<TessdataLanguage> installed = installed_tessdata(tessdata_);
        for (const std::string& tag : user_language_tags(environment)) {
            auto found = matching_language(tag, installed);
            if (!found) continue;
            if (auto recognizer = recognizer_for(installed[*found])) return recognizer;
        }
        return nullptr;
    }

  private:
    // An engine on the language's data, loaded unless it is the one already loaded; nullptr when
    // Tesseract cannot load it (a damaged or incompatible file).
    std::unique_ptr<platform::OcrRecognizer> recognizer_for(const TessdataLanguage& language) {
        if (!api_ || loaded_ != language.code) {
            unload();
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            // Tesseract's own diagnostics (resolution guesses, load errors) stay out of our log.
            api->SetVariable("debug_file", "/dev/null");
            if (api->Init(tessdata_.c_str(), language.code.c_str(), tesseract::OEM_DEFAULT) != 0)
                return nullptr;
            api->SetPageSegMode(tesseract::PSM_AUTO);
            api_ = std::move(api);
            loaded_ = language.code;
        }
        return std::make_unique<TesseractRecognizer>(*api_, language.tag);
    }

    void unload() {
        if (api_) api_->End();
        api_.reset();
        loaded_.clear();
    }

    std::filesystem::path tessdata_;
    std::unique_ptr<tesseract::TessBaseAPI> api_;
    std::string loaded_;
};

}  // namespace

std::filesystem::path default_tessdata_folder() {
    if (auto prefix = environment("TESSDATA_PREFIX")) return *prefix;
    return debian_tessdata;
}

TesseractOcrEngine::TesseractOcrEngine(std::filesystem::path tessdata) : tessdata_(std::move(tessdata)) {
    // Leptonica reports on the standard error stream what Tesseract copes with by itself (a text
    // box at the image's edge, say); the program's own lines there stay readable.
    setMsgSeverity(L_SEVERITY_NONE);
}

platform::OcrEngineTexts TesseractOcrEngine::texts() const {
    return {"Tesseract",
            "未安装 OCR 语言组件，请安装 Tesseract 的语言数据包（如 "
            "tesseract-ocr-chi-sim、tesseract-ocr-eng）后重试"};
}

Result<std::unique_ptr<platform::OcrSession>> TesseractOcrEngine::begin() {
    return std::make_unique<TesseractSession>(tessdata_);
}

}  // namespace quorvel::linux_desktop
