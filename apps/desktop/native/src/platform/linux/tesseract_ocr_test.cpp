// Text recognition with the real engine: pictures of English and Chinese text that the test draws
// itself go through the program's whole recognition path (the engine's thread, the preparation of
// the image, Tesseract) and come back with their words.
#include "platform/linux/tesseract_ocr.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "images/image_codec.hpp"
#include "ocr/engine_host.hpp"
#include "ocr/ocr_image.hpp"
#include "platform/linux/posix_services.hpp"
#include "platform/linux/tessdata_languages.hpp"
#include "platform/linux/testing/text_picture.hpp"
#include "quorvel/support/crypto.hpp"

// Fontconfig keeps the patterns it parsed for the process's life, reachable only through its own
// caches; the leak checker would count them after the pictures are drawn.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace quorvel::linux_desktop {
namespace {

using desktop::ocr::OcrEngineHost;
using desktop::ocr::OcrRequest;
using testing::render_text_png;
using testing::TextPicture;

constexpr const char* system_tessdata = "/usr/share/tesseract-ocr/5/tessdata";

// A data folder of its own with the chosen languages of the system's (linked, not copied).
class Tessdata {
  public:
    explicit Tessdata(std::initializer_list<const char*> codes)
        : folder_(std::filesystem::temp_directory_path() / ("quorvel-tessdata-" + new_uuid_v4())) {
        std::filesystem::create_directories(folder_);
        for (const char* code : codes) {
            const std::string file = std::string(code) + ".traineddata";
            std::filesystem::create_symlink(std::filesystem::path(system_tessdata) / file, folder_ / file);
        }
    }
    ~Tessdata() { std::filesystem::remove_all(folder_); }
    const std::filesystem::path& folder() const { return folder_; }

  private:
    std::filesystem::path folder_;
};

// Sets the locale environment for one test and restores it.
class LocaleEnvironment {
  public:
    explicit LocaleEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name, value, 1);
    }
    ~LocaleEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whether a thread of this process bears the engine's name.
bool engine_thread_alive() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == desktop::ocr::engine_thread_name) return true;
    }
    return false;
}

class TesseractOcrTest : public ::testing::Test {
  protected:
    // A shut-down host's thread frees the engine's language data on its way out; the process must
    // not end before it has, or the leak checker finds the data half freed.
    void TearDown() override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (engine_thread_alive() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(engine_thread_alive()) << "the engine's thread did not end after its host was shut down";
    }

    Result<OcrText> recognize(const Tessdata& data, Bytes png, std::optional<std::string> language) {
        TesseractOcrEngine engine(data.folder());
        OcrEngineHost host(engine, threads_, clock_);
        auto text = host.recognize(OcrRequest{std::move(png), std::move(language)});
        host.shut_down();
        return text;
    }

    PosixThreads threads_;
    SystemClock clock_;
};

const TextPicture two_languages{.width = 900,
                                .height = 220,
                                .text = "Invoice 4417 is due on Friday\n剪贴板历史记录已经同步",
                                .pixel_size = 30};

TEST_F(TesseractOcrTest, EnglishAndChineseLinesAreRecognisedWithTheirWords) {
    Tessdata data{"eng", "chi_sim"};
    const Bytes png = render_text_png(two_languages);

    auto chinese = recognize(data, png, "zh-Hans");
    ASSERT_TRUE(chinese) << chinese.error().message;
    EXPECT_EQ(chinese->engine_version, 2u);
    EXPECT_EQ(chinese->language, "zh-Hans");
    EXPECT_NE(chinese->text.find("剪贴板历史记录"), std::string::npos) << chinese->text;
    // The Chinese data reads the Latin line too, as a user who reads Chinese first finds the
    // picture by "Friday" and sees it titled by its first line.
    EXPECT_TRUE(chinese->text.starts_with("Invoice 4417")) << chinese->text;
    EXPECT_NE(chinese->text.find("Friday"), std::string::npos) << chinese->text;
    EXPECT_NE(chinese->text.find('\n'), std::string::npos) << chinese->text;
    // The engine's gaps between ideographs are gone.
    EXPECT_EQ(chinese->text.find("剪 "), std::string::npos) << chinese->text;

    auto english = recognize(data, png, "en-GB");  // served by the English data
    ASSERT_TRUE(english) << english.error().message;
    EXPECT_EQ(english->language, "en");
    for (const char* word : {"Invoice", "4417", "Friday"})
        EXPECT_NE(english->text.find(word), std::string::npos) << word << " in " << english->text;
}

TEST_F(TesseractOcrTest, ASnippetIsCroppedToItsText) {
    Tessdata data{"eng"};
    // 400 x 100 with the text in one corner: recognised once to find it, then cropped.
    auto text = recognize(data, render_text_png({.width = 400, .height = 100, .text = "Quorvel clipboard"}),
                          std::nullopt);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->text.find("clipboard"), std::string::npos) << text->text;

    auto blank = recognize(data, render_text_png({.width = 400, .height = 100, .text = ""}), "en");
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_EQ(blank->text, "");
}

// Text from small print to a banner, each in a picture just large enough for it, as a snippet of a
// screen would be. Enlarging every small picture four times made Tesseract misread "三点" from
// 14 px up ("三京", "三操", "三扣", "三品", "三吕"). Now 8 px English is enlarged, 64 px Chinese
// and 128 px text shrunk, the rest read as it is. At its own size Tesseract finds 8 px words it is
// unsure of in boxes three times too tall ("uck bron foxes ume"): read again enlarged, they are
// right. (Tesseract writes "：" as ":" and a space.)
TEST_F(TesseractOcrTest, TextOfEverySizeReadsExactly) {
    Tessdata data{"eng", "chi_sim"};
    TesseractOcrEngine engine(data.folder());
    OcrEngineHost host(engine, threads_, clock_);
    struct Case {
        const char* language;
        std::string text;
        int pixel_size;
        std::string reads;
    };
    const std::string english = "lantern 4417 Friday";
    const std::string chinese = "会议纪要：周三下午三点";
    const std::string chinese_read = "会议纪要: 周三下午三点";
    std::vector<Case> cases;
    for (int size : {8, 10, 14, 20, 32, 64, 128}) cases.push_back({"en", english, size, english});
    cases.push_back({"en", "Quick brown foxes jump", 8, "Quick brown foxes jump"});
    for (int size : {10, 14, 20, 32, 64, 128}) cases.push_back({"zh-Hans", chinese, size, chinese_read});
    for (const Case& c : cases) {
        const bool ideographs = c.language[0] == 'z';
        const double advance = ideographs ? 1.05 * c.pixel_size / 3 : 0.62 * c.pixel_size;  // per byte
        const Bytes png = render_text_png({.width = static_cast<std::uint32_t>(advance * c.text.size() + 40),
                                           .height = static_cast<std::uint32_t>(2 * c.pixel_size + 24),
                                           .text = c.text,
                                           .pixel_size = c.pixel_size});
        auto text = host.recognize(OcrRequest{png, c.language});
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(text->text, c.reads) << c.language << " at " << c.pixel_size << " px";
    }
    host.shut_down();
}

TEST_F(TesseractOcrTest, WithoutATagTheUsersLanguagesChooseThenTheFirstInstalled) {
    Tessdata data{"eng", "chi_sim"};
    const Bytes png = render_text_png({.width = 900, .height = 300, .text = ""});  // only the language counts
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> environment;
        std::string_view language;
    };
    const Case cases[] = {
        {{{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, "zh-Hans"},
        {{{"LC_ALL", "en_AU.UTF-8"}}, "en"},
        {{{"LANGUAGE", "de_DE"}, {"LANG", "C.UTF-8"}}, "zh-Hans"},  // none installed: chi_sim sorts first
    };
    for (const Case& c : cases) {
        LocaleEnvironment environment(c.environment);
        auto text = recognize(data, png, std::nullopt);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(text->language, c.language);
    }
}

TEST_F(TesseractOcrTest, LanguagesAndRefusalsSpeakOfThisSystem) {
    Tessdata data{"eng", "chi_sim"};
    TesseractOcrEngine engine(data.folder());
    OcrEngineHost host(engine, threads_, clock_);
    auto languages = host.list_languages();
    ASSERT_TRUE(languages) << languages.error().message;
    EXPECT_EQ(*languages,
              (std::vector<platform::OcrLanguageInfo>{{"zh-Hans", language_display_name("zh-Hans")},
                                                      {"en", language_display_name("en")}}));

    const Bytes png = render_text_png({.text = "words"});
    struct Case {
        std::optional<std::string> language;
        std::string error;
    };
    const Case cases[] = {
        {"zh-Hant", "此识别语言不可用，请选择已安装的语言"},
        {"en_US", "识别语言“en_US”不是有效的语言标记"},
    };
    for (const Case& c : cases) {
        auto text = host.recognize(OcrRequest{png, c.language});
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.error);
    }
    host.shut_down();

    Tessdata none{};
    auto nothing = recognize(none, png, "en");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message,
              "未安装 OCR 语言组件，请安装 Tesseract 的语言数据包（如 "
              "tesseract-ocr-chi-sim、tesseract-ocr-eng）后重试");
    TesseractOcrEngine empty(none.folder());
    OcrEngineHost empty_host(empty, threads_, clock_);
    auto listed = empty_host.list_languages();
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST_F(TesseractOcrTest, ARecognitionPastItsTimeLimitStopsAndTheSessionGoesOn) {
    Tessdata data{"eng"};
    TesseractOcrEngine engine(data.folder());
    auto session = engine.begin();
    ASSERT_TRUE(session);
    auto recognizer = (*session)->for_language("en");
    ASSERT_TRUE(recognizer && *recognizer);
    EXPECT_EQ((*recognizer)->max_image_dimension(), 32'747u);  // Tesseract's largest, less the border

    // The picture as the pipeline hands it over: opaque blue, green, red. Tesseract asks its
    // monitor after each word, so the picture has words.
    auto decoded = decode_image_limited(render_text_png(two_languages), ImageFormat::png);
    ASSERT_TRUE(decoded);
    const platform::BgraBitmap bitmap = desktop::ocr::composite_over_white(*decoded);
    auto stopped = (*recognizer)->recognize(bitmap, std::chrono::nanoseconds(0));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Tesseract stopped at the recognition's time limit");
    auto again = (*recognizer)->recognize(bitmap, std::chrono::seconds(120));
    EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace quorvel::linux_desktop
