// From one program's copy to the stored format in hand: another clipboard instance takes
// CLIPBOARD, ours is notified, lists the targets, converts the best one (through INCR when it is
// large) and maps it to the stored format. Runs on a private Xvfb that it starts itself.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/testing/x_session.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace {

using namespace quorvel::x11;
using namespace std::chrono_literals;

struct Bench {
    std::unique_ptr<testing::XSession> session;
    std::unique_ptr<X11Clipboard> source, reader;
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t seen = 0;

    Bench() {
        std::string error;
        session = testing::XSession::start({}, &error);
        if (!session) throw std::runtime_error(error);
        source = X11Clipboard::start({session->display(), 5000ms, {}, {}}).value();
        reader = X11Clipboard::start({session->display(),
                                      5000ms,
                                      [this](const ClipboardState& now) {
                                          std::lock_guard lock(mutex);
                                          seen = now.counter;
                                          changed.notify_all();
                                      },
                                      {}})
                     .value();
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

Bytes noise(std::size_t size) {
    Bytes bytes(size);
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// `format` is the stored format read back, `targets` what the other program offers.
void copy_to_stored_format(benchmark::State& state, std::string_view format, std::vector<TargetData> targets,
                           std::size_t cap) {
    Bench& b = bench();
    const ReadLimits limits{2000ms, 2000ms, 20000ms, target_cap(format, cap)};
    for (auto _ : state) {
        std::uint32_t before = b.reader->state().counter;
        auto receipt = b.source->write(targets);
        if (!receipt) state.SkipWithError("write failed");
        {
            std::unique_lock lock(b.mutex);
            b.changed.wait(lock, [&] { return b.seen != before; });
        }
        auto offered = b.reader->read_targets(limits);
        auto target = pick_target(format, offered.value());
        auto data = b.reader->read_target(*target, limits);
        auto stored = format_from_target(format, *target, data.value(), cap);
        if (!stored) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(stored);
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(data->size()));
    }
}

void BM_ShortText(benchmark::State& state) {
    auto text = std::make_shared<const Bytes>(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    copy_to_stored_format(state, format_name::unicode_text, {{"UTF8_STRING", text}, {"text/plain", text}},
                          2 * 1024 * 1024 + 2);
}

// A 4K screenshot as PNG: 8 MiB of incompressible bytes is above what real screenshots weigh.
void BM_ScreenshotPng(benchmark::State& state) {
    copy_to_stored_format(state, format_name::png,
                          {{"image/png", std::make_shared<const Bytes>(noise(8 << 20))}}, 32 << 20);
}

// The same screenshot from a program that offers only a bitmap: 3840 × 2160 × 4 bytes.
void BM_ScreenshotBmp(benchmark::State& state) {
    Bytes file = noise(14 + 40 + 3840 * 2160 * 4);
    const std::uint8_t header[] = {'B', 'M',  0,    0, 0, 0,    0,    0,    0,    0, 54, 0,  0, 0, 40, 0, 0,
                                   0,   0x00, 0x0F, 0, 0, 0x90, 0xF7, 0xFF, 0xFF, 1, 0,  32, 0, 0, 0,  0, 0};
    std::copy(std::begin(header), std::end(header), file.begin());
    std::fill(file.begin() + 34, file.begin() + 54, 0);
    copy_to_stored_format(state, format_name::dib,
                          {{"image/bmp", std::make_shared<const Bytes>(std::move(file))}}, 68 << 20);
}

BENCHMARK(BM_ShortText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScreenshotPng)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScreenshotBmp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
