#pragma once
// What exists of clipboard capture once per process: the sending side of the notice queue, whether
// the listener runs (the clipboard is opened on its behalf, and a clipboard it owns was written by
// the program), and the flag raised when a notice was lost. Each slot is set at most once and
// never cleared.
#include <atomic>
#include <optional>

#include "clipboard/notice_queue.hpp"

namespace quorvel::desktop::clipboard {

struct CaptureSlots {
    // The sender is written once, before the listener thread that reads it starts; `sender_ready`
    // tells the listener it is there.
    std::atomic<bool> sender_claimed{false};
    std::atomic<bool> sender_ready{false};
    std::optional<NoticeSender> notice_sender;

    std::atomic<bool> listener_window{false};
    std::atomic<bool> notice_overflow{false};
};

}  // namespace quorvel::desktop::clipboard
