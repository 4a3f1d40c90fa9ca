#pragma once
// The thread "clipboard-events": it runs the platform clipboard's listener and answers every
// change by offering the clipboard's sequence number to the notice queue, never waiting. A notice
// that does not fit raises the overflow flag, which the capture worker reports.
#include <chrono>
#include <memory>
#include <string_view>

#include "app/app.hpp"
#include "clipboard/notice_queue.hpp"

namespace quorvel::desktop::clipboard {

inline constexpr std::string_view listener_started_text = "Listener already started";
inline constexpr std::string_view listener_exists_text = "Listener already exists";
inline constexpr auto listener_ready_timeout = std::chrono::seconds(5);

// Fills the notice sender's slot (once per process: "Listener already started" after that), starts
// "clipboard-events" and waits up to 5 s on the clock seam for it to report that it listens. Gives
// the receiving side of the notice queue, or the failure: the thread could not start, the listener
// reported a failure, it ended without a report, or the 5 s passed. The slot stays filled after a
// failure, so the listener is never started twice.
Result<NoticeReceiver> start_clipboard_listener(platform::Platform& platform,
                                                const std::shared_ptr<ProcessWide>& process);

// The answer to one change of the clipboard, on the listener's thread: offers the current sequence
// number to the queue, or raises the overflow flag when it does not fit.
void on_clipboard_update(platform::Clipboard& clipboard, CaptureSlots& slots);

}  // namespace quorvel::desktop::clipboard
