// The recognition pipeline and the engine's thread on the fake engine: its texts, the scale by
// either rule and the crop boundaries as the engine sees them, the time limit, and the session that stays
// open while recognitions follow each other and goes after an idle minute.
#include "ocr/local_ocr.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "images/image_codec.hpp"
#include "images/image_test_support.hpp"
#include "ocr/engine_host.hpp"
#include "ocr/ocr_text.hpp"
#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::ocr {
namespace {

using namespace std::chrono_literals;
using platform::OcrLine;
using platform::OcrWord;
using platform::fake::FakeOcrEngine;
using platform::fake::FakeWorld;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Written out in full, so that a changed hint in the engine's texts shows up as a failing case.
constexpr std::string_view windows_hint =
    "未安装 OCR 语言组件，请在 Windows 设置 → 时间和语言 → 语言和区域中添加语言并安装基本输入/文字识别组件";

// A plain white picture is enough, because the fake engine answers with the lines it was given and
// only the size matters. The encoder's result is dereferenced unchecked, so the sides must be ones
// it accepts.
Bytes png(std::uint32_t width, std::uint32_t height) {
    RgbaImage image = quorvel::testing::solid(width, height, 0xffffffff);
    return *encode_png_limited(image.pixels, width, height);
}

OcrRequest request(std::uint32_t width, std::uint32_t height, std::optional<std::string> language = {}) {
    return {png(width, height), std::move(language)};
}

// A line without words still adds its text and counts as a line, but gives no height, confidence
// or box to work from.
OcrLine line(std::string text, std::vector<OcrWord> words = {}) {
    return {std::move(text), std::move(words)};
}

// Polls in real time; the engine's thread works on its own.
bool eventually(const std::function<bool()>& condition) {
    // Measured on the steady clock, not the fake one, which stands still unless a test advances
    // it.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// An image, the lines the engine answers every pass with, its largest side, and the sizes the
// engine is shown, in order.
struct SizesCase {
    std::string_view id;
    Size image;
    std::vector<OcrLine> lines;
    std::uint32_t max_side;
    std::vector<Size> recognised;
};

// Builds a world of its own for each case, so the recorded sizes hold only this case's passes. The
// rule, lines and limit are set before recognising, and the same lines answer a first and a second
// pass alike.
void expect_sizes_seen(const SizesCase& c, const platform::OcrScaleRule& rule) {
    SCOPED_TRACE(c.id);
    FakeWorld w;
    OcrEngineHost h(w.ocr, w.threads, w.clock);
    w.ocr.set_scale_rule(rule);
    w.ocr.set_lines(c.lines);
    w.ocr.set_max_dimension(c.max_side);
    auto text = h.recognize(request(c.image.first, c.image.second));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(w.ocr.recognised(), c.recognised);
}

// The host is declared after the world whose parts it refers to, so it is built last and destroyed
// first.
class LocalOcrTest : public ::testing::Test {
  protected:
    FakeWorld world;
    FakeOcrEngine& engine = world.ocr;
    OcrEngineHost host{world.ocr, world.threads, world.clock};
};

// The recorded sizes show how far each request came: an empty list means it failed before the
// engine saw a picture, and 1800 x 600 is the 900 x 300 picture doubled in its single pass.
TEST_F(LocalOcrTest, EveryFailureGivesItsText) {
    struct Case {
        std::string_view id;
        std::function<void(FakeWorld&)> arrange;
        OcrRequest request;
        std::string error;
        std::vector<Size> recognised;
    };
    // Exactly as long as the limit allows, so one byte more must be refused.
    const std::string megabyte(max_ocr_text_bytes, 'x');
    const Case cases[] = {
        {"the engine cannot start",
         [](FakeWorld& w) { w.ocr.failures().fail("begin"); },
         request(900, 300),
         "无法启动 Windows 离线文字识别",
         {}},
        {"the languages cannot be read",
         [](FakeWorld& w) { w.ocr.failures().fail("languages"); },
         request(900, 300),
         "Windows 离线 OCR 不可用",
         {}},
        {"no language installed, before the tag is looked at",
         [](FakeWorld& w) { w.ocr.set_languages({}); },
         request(900, 300, "x-bad"),
         std::string(windows_hint),
         {}},
        {"a malformed tag: the engine's own text",
         [](FakeWorld&) {},
         request(900, 300, "x-bad"),
         "the language tag is malformed",
         {}},
        {"a tag not installed",
         [](FakeWorld&) {},
         request(900, 300, "de-DE"),
         "此识别语言不可用，请选择已安装的语言",
         {}},
        {"no image", [](FakeWorld&) {}, OcrRequest{Bytes{1, 2, 3}, {}}, "图片格式损坏或不受支持", {}},
        {"the engine fails",
         [](FakeWorld& w) { w.ocr.failures().fail("recognize"); },
         request(900, 300),
         "图片文字识别失败，请重试",
         {{1800, 600}}},
        {"the first pass of a small image fails",
         [](FakeWorld& w) { w.ocr.failures().fail("recognize"); },
         request(400, 100),
         "图片文字识别失败，请重试",
         {{400, 100}}},
        {"its language cannot be read",
         [](FakeWorld& w) { w.ocr.failures().fail("language_tag"); },
         request(900, 300),
         "fake language_tag failed",
         {{1800, 600}}},
        {"more than 1 MiB of text",
         [&](FakeWorld& w) {
             // The first line alone would still fit; the empty second line takes the joined text
             // over the limit through the line break between them.
             w.ocr.set_lines({line(megabyte), line("")});
         },
         request(900, 300),
         "识别文字超过 1 MiB 限制",
         {{1800, 600}}},
        {"the engine breaks down",
         [](FakeWorld& w) { w.ocr.set_throwing(true); },
         request(900, 300),
         "Windows 文字识别任务异常结束",
         {{1800, 600}}},
        {"no thread for the engine",
         [](FakeWorld& w) { w.threads.failures().fail("local-ocr"); },
         request(900, 300),
         "fake local-ocr failed",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        FakeWorld w;
        OcrEngineHost h(w.ocr, w.threads, w.clock);
        // Arranged after the host is built, so the failure is met by the recognition and not by
        // the constructor.
        c.arrange(w);
        auto text = h.recognize(c.request);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, c.error);
        // Compared after the error text, so a case also fails when the right message comes from
        // the wrong stage.
        EXPECT_EQ(w.ocr.recognised(), c.recognised);
    }
}

TEST_F(LocalOcrTest, TheTextIsJoinedNormalisedAndTaggedWithTheLanguageUsed) {
    engine.set_languages({{"zh-Hans-CN", "中文(简体，中国)"}, {"en-US", "English (United States)"}});
    engine.set_lines({line("识别 文字"), line("Hello  world")});
    // Moves the clock off its starting value before recognising, so a time stamp that was never
    // filled in from the clock would differ.
    world.clock.advance(5s);
    auto text = host.recognize(request(900, 300));
    ASSERT_TRUE(text) << text.error().message;
    // A literal on purpose of comparison: raising ocr_engine_version means changing this line as
    // well.
    EXPECT_EQ(text->engine_version, 2u);
    // The space between the Chinese characters goes, while the double space between Latin words
    // and the line break stay.
    EXPECT_EQ(text->text, "识别文字\nHello  world");
    EXPECT_EQ(text->language, "zh-Hans-CN");  // the user's languages: the fake's first
    EXPECT_EQ(text->recognized_at, world.clock.now_ms());

    struct Case {
        std::optional<std::string> asked;
        std::string used;
    };
    // An empty tag must act like an absent one and fall to the user's languages; only a real tag
    // moves the choice to the second language.
    for (const Case& c : {Case{"en-US", "en-US"}, Case{"", "zh-Hans-CN"}, Case{std::nullopt, "zh-Hans-CN"}}) {
        auto again = host.recognize(request(900, 300, c.asked));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->language, c.used) << c.asked.value_or("(none)");
    }

    engine.set_lines({});
    auto blank = host.recognize(request(900, 300));
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->text, "");  // no text is a result, not a failure
}

TEST_F(LocalOcrTest, TheEngineSeesEachImageAtItsFactorCroppedAndWithinItsLimit) {
    // The box runs from 100.4 to 180.6 and from 50.5 to 70.6. Rounded outwards that is 100 to 181
    // and 50 to 71, with 5 pixels around 95 to 186 and 45 to 76: 91 x 31, which four times
    // enlarged gives 364 x 124.
    const std::vector<OcrLine> one_word = {line("Hello", {{"Hello", 100.4, 50.5, 80.2, 20.1}})};
    // The word "abc" would be enough for a box, so it is the number of lines that prevents the
    // crop.
    const std::vector<OcrLine> three_lines = {line("a", {{"abc", 10, 10, 30, 10}}), line("b"), line("c")};
    // One line with a valid box, but two characters are one too few for a crop.
    const std::vector<OcrLine> two_letters = {line("ab", {{"ab", 100, 50, 20, 10}})};
    // The sizes sit on both sides of each threshold. With a limit of 1000, 800 x 200 may grow by
    // 1000 / 800 = 1.25 instead of 4, giving 1000 x 250; 3000 x 1500 has factor 1 and shrinks by a
    // third of its size per side unit, to 1000 x 500, in its only pass.
    const SizesCase cases[] = {
        {"800 x 200 is small: a first pass, then four times",
         {800, 200},
         {},
         10'000,
         {{800, 200}, {3200, 800}}},
        {"801 x 200 is not: twice, in one pass", {801, 200}, {}, 10'000, {{1602, 400}}},
        {"800 x 201 neither", {800, 201}, {}, 10'000, {{1600, 402}}},
        {"a longer side of 1201: as it is", {1201, 10}, {}, 10'000, {{1201, 10}}},
        {"cropped to the word with 5 pixels around, then four times",
         {400, 100},
         one_word,
         10'000,
         {{400, 100}, {364, 124}}},
        {"three lines: not cropped, still four times",
         {400, 100},
         three_lines,
         10'000,
         {{400, 100}, {1600, 400}}},
        {"two letters: not cropped, still four times",
         {400, 100},
         two_letters,
         10'000,
         {{400, 100}, {1600, 400}}},
        {"enlarged only to the engine's limit", {800, 200}, {}, 1000, {{800, 200}, {1000, 250}}},
        {"shrunk to the engine's limit", {3000, 1500}, {}, 1000, {{1000, 500}}},
    };
    for (const SizesCase& c : cases) expect_sizes_seen(c, platform::OcrEnlargeSmallPictures{});
}

// An engine that reads text best at a height (Tesseract's rule) sees every image at its own size
// first, and a second time only when its text was outside that height or a small image was
// cropped.
TEST_F(LocalOcrTest, AnEngineThatReadsTextAtAHeightSeesItAtItsOwnSizeUnlessItIsOutside) {
    // One word at a fixed place and width, so the height alone decides the scale. Its confidence
    // is left at the default.
    auto words_of = [](double height, std::string text = "Hello") {
        return std::vector<OcrLine>{line(text, {{text, 100, 10, 200, height}})};
    };
    // The second size follows from target / height: 30 / 8 = 3.75 makes 900 x 300 into 3375 x
    // 1125, and 30 / 120 = 0.25 makes it 225 x 75. For the cropped word of height 80 the box with
    // its margin is 210 x 90, and 30 / 80 = 0.375 gives 78.75 x 33.75, rounded to 79 x 34.
    const SizesCase cases[] = {
        {"words within the band: read once, as it is", {900, 300}, words_of(20), 10'000, {{900, 300}}},
        {"no word: read once", {900, 300}, {}, 10'000, {{900, 300}}},
        {"only marks: read once", {900, 300}, words_of(5, "--"), 10'000, {{900, 300}}},
        {"small words: again, enlarged to the target",
         {900, 300},
         words_of(8),
         10'000,
         {{900, 300}, {3375, 1125}}},
        {"tall words: again, shrunk to the target",
         {900, 300},
         words_of(120),
         10'000,
         {{900, 300}, {225, 75}}},
        {"enlarged only up to the engine's limit", {900, 300}, words_of(5), 2000, {{900, 300}, {2000, 667}}},
        {"a small image cropped to its words, as it is",
         {400, 100},
         {line("Hello", {{"Hello", 100.4, 50.5, 80.2, 20.1}})},
         10'000,
         {{400, 100}, {91, 31}}},
        {"a small image cropped, then shrunk", {400, 100}, words_of(80), 10'000, {{400, 100}, {79, 34}}},
        {"a small image without words: again, enlarged as the least height would be",
         {400, 100},
         {},
         10'000,
         {{400, 100}, {1200, 300}}},
        {"a small image of unsure words: cropped and enlarged as the least height would be",
         {400, 100},
         {line("Hello", {{"Hello", 100, 10, 200, 20, 0.3}})},
         10'000,
         {{400, 100}, {630, 90}}},
    };
    // With these numbers the least height would be enlarged by 30 / 10 = 3. That takes the
    // wordless 400 x 100 picture to 1200 x 300, and the unsure word's 210 x 90 box, 30 high with
    // its margin for a word 20 high, is cut to 210 x 30 and read at 630 x 90.
    for (const SizesCase& c : cases)
        expect_sizes_seen(c,
                          platform::OcrTextHeight{.min = 10, .max = 60, .target = 30, .low_confidence = 0.6});
}

TEST_F(LocalOcrTest, ARecognitionPastItsTimeLimitFailsAndTheNextOneRuns) {
    engine.hold();
    // Run on another thread, because recognize blocks until the engine answers and this thread has
    // to move the clock.
    auto held = std::async(std::launch::async, [&] { return host.recognize(request(400, 100)); });
    // The clock may move only once the pass is running; earlier, the deadline could be counted
    // from the advanced time.
    ASSERT_TRUE(engine.wait_for_running(1));
    world.clock.advance(30s);  // the first pass of the small image hangs, then runs out of time
    world.clock.advance(ocr_time_limit - 30s);
    auto text = held.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "图片文字识别失败，请重试");
    // One entry only: after the first pass timed out, no second pass was begun.
    ASSERT_EQ(engine.recognitions().size(), 1u);
    EXPECT_EQ(engine.recognitions()[0].time_limit, ocr_time_limit);

    // The two passes of one small image share its time: what the first pass took is not given
    // to the second again.
    engine.set_lines({line("abc", {{"abc", 100, 40, 30, 12}})});
    auto next = std::async(std::launch::async, [&] { return host.recognize(request(400, 100)); });
    // The engine is still held from above, so the first pass of this request waits as well.
    ASSERT_TRUE(engine.wait_for_running(1));
    // Spent while the first pass runs, and the clock then stands still, so the second pass is left
    // with exactly 300 - 7 = 293 s.
    world.clock.advance(7s);
    engine.release();
    ASSERT_TRUE(next.get());
    // Counted over the whole test: one pass of the request that timed out and two of this one.
    ASSERT_EQ(engine.recognitions().size(), 3u);
    EXPECT_EQ(engine.recognitions()[1].time_limit, ocr_time_limit);
    EXPECT_EQ(engine.recognitions()[2].time_limit, ocr_time_limit - 7s);
}

TEST_F(LocalOcrTest, TheSessionStaysWhileRecognitionsFollowAndGoesAfterAnIdleMinute) {
    ASSERT_TRUE(host.recognize(request(900, 300)));
    // One second short of the idle limit, so the next request must find the same session. It also
    // starts the idle minute anew, which is why the full period is advanced afterwards.
    world.clock.advance(engine_idle_release - 1s);
    ASSERT_TRUE(host.recognize(request(900, 300)));
    EXPECT_EQ(engine.sessions_begun(), 1u);
    EXPECT_EQ(engine.sessions_open(), 1u);

    world.clock.advance(engine_idle_release);
    // The engine's thread notices the idle minute in its own time, so the result is polled for.
    EXPECT_TRUE(eventually([&] { return engine.sessions_open() == 0; }));

    ASSERT_TRUE(host.recognize(request(900, 300)));
    EXPECT_EQ(engine.sessions_begun(), 2u);
    // The name is the same for every thread started so far, the one after the idle release
    // included.
    for (const auto& started : world.threads.started()) EXPECT_EQ(started.name, "local-ocr");

    // A broken engine's session is dropped at once; the next recognition opens a new one.
    engine.set_throwing(true);
    EXPECT_FALSE(host.recognize(request(900, 300)));
    // Checked without polling: the broken session has to be closed by the time the failure reaches
    // the caller.
    EXPECT_EQ(engine.sessions_open(), 0u);
    engine.set_throwing(false);
    ASSERT_TRUE(host.recognize(request(900, 300)));
    EXPECT_EQ(engine.sessions_begun(), 3u);

    // Once the process ends, nothing is recognised any more and the session goes.
    host.shut_down();
    // Polled, since shut_down is not expected to wait for the thread.
    EXPECT_TRUE(eventually([&] { return engine.sessions_open() == 0; }));
    auto after = host.recognize(request(900, 300));
    ASSERT_FALSE(after);
    // A request after the shutdown gets the same text as one whose engine broke down.
    EXPECT_EQ(after.error().message, "Windows 文字识别任务异常结束");
}

TEST_F(LocalOcrTest, LanguagesAreListedBesideARunningRecognition) {
    engine.set_languages({{"en-US", "English (United States)"}, {"zh-Hans-CN", "中文(简体，中国)"}});
    engine.hold();
    auto held = std::async(std::launch::async, [&] { return host.recognize(request(900, 300)); });
    ASSERT_TRUE(engine.wait_for_running(1));
    // The held recognition is released only further down, so a listing that queued behind it would
    // never return here.
    auto languages = host.list_languages();
    ASSERT_TRUE(languages);
    EXPECT_EQ(*languages, (std::vector<OcrLanguage>{{"en-US", "English (United States)"},
                                                    {"zh-Hans-CN", "中文(简体，中国)"}}));
    engine.release();
    EXPECT_TRUE(held.get());

    struct Case {
        std::string_view id;
        std::function<void(FakeWorld&)> arrange;
        std::optional<std::string> error;
    };
    // No error means success with an empty list; unlike a recognition, a listing does not fail
    // when no language is installed.
    const Case cases[] = {
        {"none installed is an empty list", [](FakeWorld& w) { w.ocr.set_languages({}); }, std::nullopt},
        {"the engine cannot start", [](FakeWorld& w) { w.ocr.failures().fail("begin"); },
         "无法启动 Windows 离线文字识别"},
        {"the list cannot be read", [](FakeWorld& w) { w.ocr.failures().fail("languages"); },
         "Windows 离线 OCR 不可用"},
        {"no thread", [](FakeWorld& w) { w.threads.failures().fail("local-ocr"); }, "fake local-ocr failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        FakeWorld w;
        OcrEngineHost h(w.ocr, w.threads, w.clock);
        // Set on a fresh world after its host is built, so no failure carries over into the next
        // case.
        c.arrange(w);
        auto listed = h.list_languages();
        if (c.error) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().message, *c.error);
        } else {
            ASSERT_TRUE(listed);
            EXPECT_TRUE(listed->empty());
        }
    }
}

}  // namespace
}  // namespace quorvel::desktop::ocr
