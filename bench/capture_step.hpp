#pragma once
// One capture as the capture worker makes it: the read of the clipboard's change, its preparation
// and the insert into the history. A step that fails or finds nothing to record ends the benchmark.
#include <benchmark/benchmark.h>

#include "clipboard/capture_worker.hpp"
#include "clipboard/clipboard_read.hpp"
#include "quorvel/store/capture.hpp"

namespace quorvel::bench {

inline void capture_and_store(desktop::clipboard::ClipboardPort& port, platform::ClipboardSequence seq,
                              HistoryStore& store, benchmark::State& state) {
    using namespace desktop::clipboard;
    auto read = capture_clipboard_change(port, seq);
    if (!read || !*read)
        return state.SkipWithError(read ? "nothing to record" : read.error().message.c_str());
    auto prepared = prepare_capture(port, std::move(**read));
    if (!prepared || !*prepared)
        return state.SkipWithError(prepared ? "nothing to record" : prepared.error().message.c_str());
    ClipboardItem item = item_of_capture(std::move(**prepared), "bench");
    if (auto stored = capture_local_item(store, item); !stored)
        return state.SkipWithError(stored.error().message.c_str());
}

}  // namespace quorvel::bench
