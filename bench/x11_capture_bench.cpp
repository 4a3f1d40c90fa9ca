// From another program's copy to the item stored, on a real X server: another X client takes
// CLIPBOARD with new content; the program's clipboard is notified, reads the change through its
// targets, prepares it (text block, or decode, thumbnail and PNG of a picture), attributes it to
// the owner's process and stores it in an encrypted history on disk. Runs on a private Xvfb that it
// starts itself. Every iteration copies new content, so nothing merges into an earlier entry.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "capture_corpus.hpp"
#include "capture_step.hpp"
#include "clipboard/capture_worker.hpp"
#include "images/captured_image.hpp"
#include "images/image_codec.hpp"
#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/testing/x_session.hpp"
#include "platform/linux/x11_system_clipboard.hpp"
#include "platform/linux/x11_windows.hpp"
#include "quorvel/store/capture.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop::clipboard;
using namespace std::chrono_literals;

class SteadyClock final : public platform::Clock {
  public:
    std::int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    Duration monotonic_now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
    void sleep_for(Duration d) override {
        if (d > Duration::zero()) std::this_thread::sleep_for(d);
    }
    std::cv_status wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              Duration deadline) override {
        return cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline));
    }
};

class Notices final : public platform::ClipboardListenerHooks {
  public:
    void ready(Status) override {
        std::lock_guard lock(mutex_);
        ready_ = true;
        wake_.notify_all();
    }
    void changed() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        wake_.notify_all();
    }
    void wait_ready() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ready_; });
    }
    int changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    void wait_past(int seen) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return changes_ > seen; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ready_ = false;
    int changes_ = 0;
};

// The program's side (clipboard, window system, a fresh history) and another program's clipboard.
struct Bench {
    std::unique_ptr<x11::testing::XSession> session;
    std::unique_ptr<linux_desktop::X11SystemClipboard> clipboard;
    std::unique_ptr<linux_desktop::X11Windows> windows;
    std::unique_ptr<x11::X11Clipboard> other_program;
    SteadyClock clock;
    desktop::PoisonableLock lock;
    std::atomic<bool> listening{true};
    Notices notices;
    std::thread listener;
    quorvel::testing::TempDir dir;
    HistoryStore store = quorvel::testing::open_test_store(dir / "history.sqlite3");

    Bench() {
        std::string error;
        session = x11::testing::XSession::start({}, &error);
        if (!session) throw std::runtime_error(error);
        clipboard = std::make_unique<linux_desktop::X11SystemClipboard>(
            linux_desktop::X11SystemClipboardOptions{session->display(), {}});
        windows = std::make_unique<linux_desktop::X11Windows>(session->display());
        listener = std::thread([this] { clipboard->listen(notices); });
        notices.wait_ready();
        other_program = x11::X11Clipboard::start({session->display(), 5000ms, {}, {}}).value();
    }
    ~Bench() {
        clipboard.reset();
        listener.join();
    }

    ClipboardPort port() { return {*clipboard, *windows, clock, lock, listening}; }
};

// The copy, its notice, and the capture of it as the capture worker makes it, stored.
void copy_and_capture(Bench& bench, benchmark::State& state, std::vector<x11::TargetData> targets) {
    const int seen = bench.notices.changes();
    if (!bench.other_program->write(std::move(targets))) return state.SkipWithError("the copy failed");
    bench.notices.wait_past(seen);
    ClipboardPort port = bench.port();
    quorvel::bench::capture_and_store(port, bench.clipboard->sequence_number(), bench.store, state);
}

std::shared_ptr<const Bytes> shared(Bytes bytes) {
    return std::make_shared<const Bytes>(std::move(bytes));
}

void BM_ShortText(benchmark::State& state) {
    Bench bench;
    std::uint32_t counter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        char text[64];
        const int length = std::snprintf(text, sizeof text, "short text copied %010u", ++counter);
        auto bytes = shared(Bytes(text, text + length));
        state.ResumeTiming();
        copy_and_capture(bench, state, {{"UTF8_STRING", bytes}, {"text/plain", bytes}});
    }
}

// A 3840 × 2160 screen as a screenshot tool offers it, image/png; each copy a new picture.
void BM_Screenshot4k(benchmark::State& state) {
    Bench bench;
    const CapturedImage captured = decode_dib(bench::screenshot_dib(), true).value();
    RgbaImage screen = decode_image_limited(captured.png, ImageFormat::png).value();
    std::uint32_t counter = 0;
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::snprintf(reinterpret_cast<char*>(screen.pixels.data()), 16, "%010u", ++counter);
        auto png = shared(encode_png_limited(screen.pixels, screen.width, screen.height).value());
        png_bytes = png->size();
        state.ResumeTiming();
        copy_and_capture(bench, state, {{"image/png", png}});
    }
    state.counters["png_bytes"] = static_cast<double>(png_bytes);
}

BENCHMARK(BM_ShortText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Screenshot4k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
