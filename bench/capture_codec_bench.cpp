// What a capture costs before the store sees it: a 1 MiB text, a 4 MiB "HTML Format" copy and a 4K
// screenshot, each whole and step by step, so that the whole can be set against its largest step.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture_corpus.hpp"
#include "images/captured_image.hpp"
#include "images/clipboard_text.hpp"
#include "images/image_codec.hpp"
#include "quorvel/model/item.hpp"
#include "rich_text/html_format.hpp"
#include "rich_text/html_text.hpp"
#include "rich_text/rich_text.hpp"
#include "rich_text/text_limits.hpp"

namespace {

using namespace quorvel;
using bench::html_block;
using bench::screenshot_dib;
using bench::text_block;

// Times the whole text path, decoding and then fingerprinting. The next two benchmarks time each
// step alone, so their sum should come near this figure.
void BM_Text1MiB(benchmark::State& state) {
    for (auto _ : state) {
        auto text = decode_clipboard_text(text_block());
        benchmark::DoNotOptimize(text_fingerprint(*text));
    }
}
void BM_Text1MiB_Decode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_clipboard_text(text_block()));
}
void BM_Text1MiB_Fingerprint(benchmark::State& state) {
    // Decoded once before the loop, so only the hashing is timed.
    auto text = *decode_clipboard_text(text_block());
    for (auto _ : state) benchmark::DoNotOptimize(text_fingerprint(text));
}

void BM_Html4MiB(benchmark::State& state) {
    // The map takes its own copy of the 4 MiB block here, before the loop, which keeps that copy
    // out of the timing.
    FormatMap formats{{"HTML Format", html_block()}};
    for (auto _ : state) benchmark::DoNotOptimize(extract_rich_text(formats));
    // The loop throws its results away, so one more untimed extraction shows whether it succeeded
    // at all and how much text came out. On failure the run is marked as an error and the counter
    // stays 0.
    auto text = extract_rich_text(formats);
    if (!text) state.SkipWithError(text.error().message.c_str());
    state.counters["text_bytes"] = text ? static_cast<double>(text->size()) : 0;
}
void BM_Html4MiB_Fragment(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(html_fragment(html_block()));
}
void BM_Html4MiB_Render(benchmark::State& state) {
    // The fragment is cut out beforehand, leaving the rendering alone in the timed loop.
    auto fragment = as_text(html_fragment(html_block()));
    for (auto _ : state)
        benchmark::DoNotOptimize(render_html_text(fragment, html_text_width, max_rich_text_bytes));
}

void BM_Screenshot4K(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_dib(screenshot_dib(), true));
}
// Gives the fingerprint, thumbnail and PNG benchmarks the same plain pixels. PNG is lossless, so
// the round trip does not alter the picture they work on. Call it before the loop, as it decodes
// and encodes the full screenshot.
RgbaImage decoded_screenshot() {
    Bytes dib = screenshot_dib();
    // Through a PNG only to get at the decoded pixels with the public functions.
    auto image = decode_dib(dib, true);
    auto pixels = decode_image_limited(image->png, ImageFormat::png);
    return *pixels;
}
void BM_Screenshot4K_DecodeBitmap(benchmark::State& state) {
    // The bitmap block wrapped as a BMP file, as the capture reads it.
    const Bytes& dib = screenshot_dib();
    // A BMP file starts with a 14-byte file header and the 40-byte info header, 54 bytes in all.
    // Bytes 10 to 13 hold the offset of the pixels; the fields not written here stay zero.
    std::array<std::uint8_t, 54> head{'B', 'M'};
    std::uint32_t offset = 54;
    std::memcpy(head.data() + 10, &offset, 4);
    std::memcpy(head.data() + 14, dib.data(), 40);
    // The pixels start at byte 40 of the block and are passed as a view beside the head, so 3840 x
    // 2160 x 4 = 33,177,600 bytes need not be joined to it first.
    for (auto _ : state) benchmark::DoNotOptimize(decode_bmp_pieces(head, ByteView(dib).subspan(40)));
}
void BM_Screenshot4K_Fingerprint(benchmark::State& state) {
    RgbaImage image = decoded_screenshot();
    for (auto _ : state) benchmark::DoNotOptimize(image_fingerprint(image));
}
void BM_Screenshot4K_Thumbnail(benchmark::State& state) {
    RgbaImage image = decoded_screenshot();
    for (auto _ : state) {
        // The encoder is handed the image by move, so each round needs a fresh one; the pause
        // keeps copying 33 MB out of the result.
        state.PauseTiming();
        RgbaImage copy = image;
        state.ResumeTiming();
        benchmark::DoNotOptimize(encode_thumbnail(std::move(copy)));
    }
}
void BM_Screenshot4K_EncodePng(benchmark::State& state) {
    RgbaImage image = decoded_screenshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_png_limited(image.pixels, image.width, image.height));
    // The size comes from an extra encoding after the loop, outside the timing.
    state.counters["png_bytes"] =
        static_cast<double>(encode_png_limited(image.pixels, image.width, image.height)->size());
}

BENCHMARK(BM_Text1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text1MiB_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text1MiB_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html4MiB_Fragment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Html4MiB_Render)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot4K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot4K_DecodeBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot4K_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot4K_Thumbnail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Screenshot4K_EncodePng)->Unit(benchmark::kMillisecond);

}  // namespace

// This expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
