// The whole capture of one clipboard change, as the capture worker does it: the read out of the
// clipboard (the in-memory fake), decoding or text extraction, fingerprint, thumbnail and PNG, and
// the insert into an encrypted history on disk; beside it the insert alone. Set against the steps
// of capture_codec_bench (same contents), the whole shows what its largest step costs of it. Every
// iteration captures new content, so nothing merges into an earlier entry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "capture_corpus.hpp"
#include "capture_step.hpp"
#include "clipboard/capture_worker.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/virtual_clock.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/support/crypto.hpp"
#include "rich_text/html_text.hpp"
#include "store_fixture.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop::clipboard;

class NoHooks final : public platform::ClipboardListenerHooks {
  public:
    void ready(Status) override {}
    void changed() override {}
};

// A listening fake clipboard with a source window, and a fresh history.
class CaptureBench {
  public:
    CaptureBench() : listener_([this] { clipboard.listen(hooks_); }) {
        windows.add_process(900, "C:\\Windows\\System32\\notepad.exe");
        windows.add_window(77, 900);
        while (!clipboard.listening()) std::this_thread::yield();
    }
    ~CaptureBench() {
        clipboard.shutdown();
        listener_.join();
    }

    ClipboardPort port() { return {clipboard, windows, clock, lock_, listening_}; }

    platform::fake::VirtualClock clock;
    platform::fake::FakeClipboard clipboard;
    platform::fake::FakeWindowSystem windows{clock};
    quorvel::testing::TempDir dir;
    HistoryStore store = quorvel::testing::open_test_store(dir / "history.sqlite3");

  private:
    desktop::PoisonableLock lock_;
    std::atomic<bool> listening_{true};
    NoHooks hooks_;
    std::thread listener_;
};

// Writes the counter into the content at `at`, as UTF-16 digits (`wide`) or ASCII digits, so that
// every capture has a new fingerprint.
void stamp(Bytes& content, std::size_t at, std::uint32_t counter, bool wide) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010u", counter);
    for (int i = 0; i < 10; ++i) {
        if (wide) {
            content[at + 2 * i] = static_cast<std::uint8_t>(digits[i]);
            content[at + 2 * i + 1] = 0;
        } else {
            content[at + i] = static_cast<std::uint8_t>(digits[i]);
        }
    }
}

std::size_t html_stamp_offset() {
    std::string_view html(reinterpret_cast<const char*>(bench::html_block().data()),
                          bench::html_block().size());
    return html.find("Lorem ipsum");
}

struct Content {
    std::string_view format;
    const Bytes* bytes;
    std::size_t stamp_at;
    bool wide;
};

Content content_of(int which) {
    switch (which) {
        case 0:
            return {platform::format::unicode_text, &bench::text_block(), 0, true};
        case 1:
            return {platform::format::html, &bench::html_block(), html_stamp_offset(), false};
        default:
            return {platform::format::dib, &bench::screenshot_dib(), 40, false};  // the first pixels
    }
}

// The capture the worker makes of the clipboard's current change, stored.
void capture_once(CaptureBench& bench, benchmark::State& state) {
    ClipboardPort port = bench.port();
    quorvel::bench::capture_and_store(port, bench.clipboard.sequence_number(), bench.store, state);
}

void BM_WholeCapture(benchmark::State& state) {
    initialize_html_parser();
    CaptureBench bench;
    Content content = content_of(static_cast<int>(state.range(0)));
    Bytes bytes = *content.bytes;
    std::uint32_t counter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stamp(bytes, content.stamp_at, ++counter, content.wide);
        bench.clipboard.copy({{std::string(content.format), bytes}}, 77);
        state.ResumeTiming();
        capture_once(bench, state);
    }
}

// The insert alone, of the item the whole capture would store.
void BM_StoreInsert(benchmark::State& state) {
    initialize_html_parser();
    CaptureBench bench;
    Content content = content_of(static_cast<int>(state.range(0)));
    bench.clipboard.copy({{std::string(content.format), *content.bytes}}, 77);
    ClipboardPort port = bench.port();
    auto read = capture_clipboard_change(port, bench.clipboard.sequence_number());
    auto prepared = prepare_capture(port, std::move(**read));
    const ClipboardItem prototype = item_of_capture(std::move(**prepared), "bench");
    std::uint32_t counter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClipboardItem item = prototype;
        item.id = new_uuid_v4();
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010u", ++counter);
        if (item.kind == "image") {
            std::memcpy(item.fingerprint.data(), digits, 10);  // a new picture, as far as the store sees
        } else {
            item.text.replace(0, 10, digits);
            item.fingerprint = text_fingerprint(item.text);
        }
        state.ResumeTiming();
        if (auto stored = capture_local_item(bench.store, item); !stored)
            return state.SkipWithError(stored.error().message.c_str());
    }
}

// 0: a 1 MiB text, 1: a 4 MiB "HTML Format" copy, 2: a 4K screenshot as CF_DIB.
BENCHMARK(BM_WholeCapture)->ArgName("content")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInsert)->ArgName("content")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
