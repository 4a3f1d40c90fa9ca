// What the history panel pays for JSON: writing a full page of items and reading an upload payload.
#include <benchmark/benchmark.h>

#include "quorvel/model/results.hpp"

namespace {

quorvel::HistoryPage full_page() {
    quorvel::HistoryPage page;
    for (int i = 0; i < 100; ++i) {
        // The letter repeats after 26 items: item 25 is all 'z', item 26 all 'a' again, so the 100
        // items hold 26 distinct texts.
        auto item = quorvel::new_text_item(std::string(240, 'a' + i % 26), "记事本", "notepad.exe", "desk");
        item.rich_formats = {"HTML Format", "Rich Text Format"};
        page.items.push_back(std::move(item));
    }
    // Set by hand and independent of the 100 items held, as for one page of a long history.
    page.total = 100'000;
    return page;
}

void BM_EncodePage(benchmark::State& state) {
    // Built once outside the loop, so only the encoding is timed.
    auto page = full_page();
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::encode_page_response(page));
}
BENCHMARK(BM_EncodePage);

void BM_ParseCapturePayload(benchmark::State& state) {
    quorvel::CapturePayload payload;
    payload.item =
        quorvel::new_text_item(std::string(static_cast<std::size_t>(state.range(0)), 'x'), "s", "s", "d");
    // Text and format data each have the argument's size: 1024 gives 2048 bytes before encoding.
    payload.formats = quorvel::encode_payload_formats(
        {{"HTML Format", quorvel::Bytes(static_cast<std::size_t>(state.range(0)), 'h')}});
    std::string text = quorvel::serialize_capture_payload(payload);
    for (auto _ : state) benchmark::DoNotOptimize(quorvel::parse_capture_payload(text));
    // Counts the serialized text, not the argument, so the rate is per byte parsed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCapturePayload)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
