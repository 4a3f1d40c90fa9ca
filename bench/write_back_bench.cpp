// Putting an item back on the clipboard, as "activate_item" does under the AppRuntime lock (which
// it holds for this long): the text converted to its UTF-16 block, or a 4K screenshot's PNG
// decoded and turned into the two bitmap blocks, then the write into an in-memory clipboard that
// copies what is set.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "capture_corpus.hpp"
#include "clipboard/write_back.hpp"
#include "images/clipboard_text.hpp"
#include "images/image_codec.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/virtual_clock.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop::clipboard;

// A clipboard that takes a copy of every format set, as a system clipboard does, and keeps only
// the newest content (a recording fake would keep every write of the run).
class CopyingClipboard final : public platform::Clipboard {
  public:
    platform::ClipboardSequence sequence_number() override { return sequence_; }
    platform::ClipboardOwner owner() override { return {platform::OwnerKind::listener, platform::no_window}; }
    void listen(platform::ClipboardListenerHooks&) override {}
    Result<std::unique_ptr<platform::ClipboardSession>> open() override {
        return std::make_unique<Session>(*this);
    }
    bool register_format(std::string_view) override { return true; }
    bool offer_as_primary(platform::ClipboardSequence) override { return false; }

  private:
    class Session final : public platform::ClipboardSession {
      public:
        explicit Session(CopyingClipboard& board) : board_(board) {}
        ~Session() override {
            board_.content_ = std::move(content_);
            ++board_.sequence_;
        }
        bool has_format(std::string_view) override { return false; }
        platform::FormatRead read(std::string_view, std::size_t) override { return {}; }
        Status empty() override { return {}; }
        Status set(std::string_view name, ByteView bytes) override {
            content_.emplace_back(std::string(name), Bytes(bytes.begin(), bytes.end()));
            return {};
        }
        Status close() override { return {}; }

      private:
        CopyingClipboard& board_;
        std::vector<std::pair<std::string, Bytes>> content_;
    };

    platform::ClipboardSequence sequence_ = 1;
    std::vector<std::pair<std::string, Bytes>> content_;
};

// The open pauses take no time on the virtual clock.
class WriteBench {
  public:
    WriteBench() { clock.set_auto_advance(true); }

    ClipboardPort port() { return {clipboard, windows, clock, lock_, listening_}; }

    platform::fake::VirtualClock clock;
    CopyingClipboard clipboard;
    platform::fake::FakeWindowSystem windows{clock};

  private:
    desktop::PoisonableLock lock_;
    std::atomic<bool> listening_{true};
};

// A 3840 x 2160 screenshot with some transparency, as the PNG the history keeps.
const Bytes& screenshot_png() {
    static const Bytes png = [] {
        const std::uint32_t width = 3840, height = 2160;
        Bytes rgba(std::size_t(width) * height * 4);
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            const std::size_t pixel = i / 4;
            rgba[i] = static_cast<std::uint8_t>(pixel % width);
            rgba[i + 1] = static_cast<std::uint8_t>(pixel / width);
            rgba[i + 2] = static_cast<std::uint8_t>(pixel >> 7);
            rgba[i + 3] = pixel % 5 == 0 ? 128 : 255;
        }
        return *encode_png_limited(rgba, width, height);
    }();
    return png;
}

void BM_WriteText(benchmark::State& state) {
    WriteBench bench;
    const auto text = decode_clipboard_text(bench::text_block());  // 1 MiB of UTF-8
    const FormatMap formats{{"HTML Format", bench::html_block()}};
    for (auto _ : state) {
        ClipboardPort port = bench.port();
        auto written = write_clipboard_item(port, *text, formats, std::nullopt);
        if (!written) return state.SkipWithError(written.error().message.c_str());
    }
}

void BM_WriteScreenshot(benchmark::State& state) {
    WriteBench bench;
    const Bytes& png = screenshot_png();
    for (auto _ : state) {
        ClipboardPort port = bench.port();
        auto written = write_clipboard_item(port, "", {}, ByteView(png));
        if (!written) return state.SkipWithError(written.error().message.c_str());
    }
}

}  // namespace

BENCHMARK(BM_WriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteScreenshot)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
