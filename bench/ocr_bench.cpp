// Text recognition with Tesseract through the program's recognition path (the engine's thread,
// image preparation, the pass at the picture's own size and, for a snippet, the pass on its crop):
// a 1920 × 1080 screenshot full of text and a 400 × 100 snippet, in English and in Chinese; the
// background queue of the program (on the fake world, with its real store) working through 100
// copied pictures; and the memory the process holds before the engine is used, with its language
// data loaded, and after the session was dropped as it is after an idle minute.
//
// Recognition runs on one core by design (see platform/linux/tesseract_ocr.hpp), so the load of
// the machine shows in these times: note it beside them.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "ocr/engine_host.hpp"
#include "platform/fake/fake_world.hpp"
#include "platform/linux/posix_services.hpp"
#include "platform/linux/tesseract_ocr.hpp"
#include "platform/linux/testing/text_picture.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;
using desktop::ocr::OcrEngineHost;
using desktop::ocr::OcrRequest;
using linux_desktop::TesseractOcrEngine;
using linux_desktop::testing::render_text_png;

const char* language_of(std::int64_t arg) {
    return arg == 0 ? "en" : "zh-Hans";
}

std::string words(std::size_t count, bool chinese, unsigned seed) {
    static const char* english[] = {"clipboard", "history",  "search",      "favourite", "group",
                                    "image",     "text",     "recognition", "window",    "panel",
                                    "shortcut",  "settings", "device",      "sync",      "invoice",
                                    "meeting",   "Friday",   "report"};
    static const char* hanzi[] = {"剪贴板", "历史",   "搜索", "收藏", "分组", "图片", "文字", "识别", "窗口",
                                  "面板",   "快捷键", "设置", "设备", "同步", "发票", "会议", "报告", "今天"};
    std::mt19937 random(seed);
    std::string out;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t pick = random() % std::size(english);
        if (chinese) {
            out += hanzi[pick];
            out += n % 9 == 8 ? "。" : "，";
        } else {
            out += english[pick];
            out += ' ';
        }
    }
    return out;
}

// A screen of 15 px text, as a screenshot of a document or a chat shows it.
Bytes screenshot(bool chinese) {
    return render_text_png(
        {.width = 1920, .height = 1080, .text = words(chinese ? 3400 : 2000, chinese, 1), .pixel_size = 15});
}

Bytes snippet(bool chinese) {
    return render_text_png({.width = 400,
                            .height = 100,
                            .text = chinese ? "发票 4417 周五到期" : "Invoice 4417 due Friday",
                            .pixel_size = 18});
}

// CPU time of the whole process (the engine works on its own thread).
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    return 0;
}

void recognise(benchmark::State& state, const Bytes& png) {
    TesseractOcrEngine engine;
    linux_desktop::PosixThreads threads;
    linux_desktop::SystemClock clock;
    OcrEngineHost host(engine, threads, clock);
    const std::string language = language_of(state.range(0));
    // The first recognition loads the language data; it is not timed.
    if (auto warm = host.recognize(OcrRequest{png, language}); !warm) {
        state.SkipWithError(warm.error().message.c_str());
        return;
    }
    std::size_t characters = 0;
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        auto text = host.recognize(OcrRequest{png, language});
        if (!text) {
            state.SkipWithError(text.error().message.c_str());
            break;
        }
        characters = text->text.size();
    }
    state.counters["text_bytes"] = static_cast<double>(characters);
    state.counters["cpu_ms"] =
        (process_cpu_seconds() - cpu_before) * 1000 / static_cast<double>(state.iterations());
    state.SetLabel(language);
}

void BM_RecogniseScreenshot(benchmark::State& state) {
    recognise(state, screenshot(state.range(0) == 1));
}
BENCHMARK(BM_RecogniseScreenshot)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RecogniseSnippet(benchmark::State& state) {
    recognise(state, snippet(state.range(0) == 1));
}
BENCHMARK(BM_RecogniseSnippet)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program on the fake world with Tesseract as its engine and the system's clock: 100 pictures
// of a few lines each (600 × 150, read and then read again cropped), every one different, written
// into the history, and the queue woken. The queue's pause of 100 ms after each picture is part of the time.
void BM_QueueHundredPictures(benchmark::State& state) {
    TesseractOcrEngine engine;
    linux_desktop::SystemClock clock;
    std::vector<Bytes> pictures;
    for (int n = 0; n < 100; ++n)
        pictures.push_back(
            render_text_png({.width = 600,
                             .height = 150,
                             .text = "Order " + std::to_string(1000 + n) + " shipped\n" + words(6, false, n),
                             .pixel_size = 16}));
    for (auto _ : state) {
        state.PauseTiming();
        platform::fake::FakeWorld world;
        platform::Platform base = world.platform();
        platform::Platform p{base.shell,           base.clipboard, base.windows,     base.protection,
                             base.start_at_login,  engine,         base.tray,        base.hot_keys,
                             base.single_instance, base.urls,      base.system,      base.files,
                             base.threads,         clock,          base.error_stream};
        desktop::Launch launch = desktop::start_app(p, {"quorvel", "--background"}, {});
        if (!launch.running()) {
            state.SkipWithError("the program did not start");
            break;
        }
        desktop::AppState app_state = *launch.app->state();
        {
            auto runtime = app_state.runtime->lock();
            (void)(*runtime)->store.use([&](HistoryStore& store) {
                for (int n = 0; n < 100; ++n) {
                    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + n);
                    quorvel::testing::insert_item(store, {.id = id,
                                                          .text = "图片 · 600 × 150",
                                                          .kind = "image",
                                                          .captured_at = clock.now_ms() - n});
                    quorvel::testing::insert_asset(store, id, 600, 150, pictures[n], pictures[n]);
                }
                return Status{};
            });
        }
        state.ResumeTiming();
        desktop::ocr::wake_ocr_queue(launch.app->process_wide().ocr_wake);
        while (world.shell.count("ocr_changed") < 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.PauseTiming();
        world.shell.close_main_queue();
        launch.app->end_process_threads();
        launch.app->stop();
        launch.app.reset();
        world.clipboard.end_listener();
        state.ResumeTiming();
    }
    state.counters["pictures_per_s"] = benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QueueHundredPictures)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of this process: before any recognition, with the English and then the Chinese
// data loaded (after recognising a screenshot), and once the engine's session was dropped.
void BM_MemoryLoadedAndReleased(benchmark::State& state) {
    const Bytes png = screenshot(true);
    for (auto _ : state) {
        TesseractOcrEngine engine;
        linux_desktop::PosixThreads threads;
        linux_desktop::SystemClock clock;
        const double before = rss_mib();
        OcrEngineHost host(engine, threads, clock);
        (void)host.recognize(OcrRequest{png, "zh-Hans"});
        const double loaded = rss_mib();
        host.shut_down();  // the session goes as after an idle minute
        double released = rss_mib();
        for (int n = 0; n < 200 && released > before + 8;
             ++n) {  // the engine's thread drops it on its way out
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            released = rss_mib();
        }
        state.counters["rss_before_MiB"] = before;
        state.counters["rss_loaded_MiB"] = loaded;
        state.counters["rss_released_MiB"] = released;
    }
}
BENCHMARK(BM_MemoryLoadedAndReleased)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
