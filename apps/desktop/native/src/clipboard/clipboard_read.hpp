#pragma once
// Reading one clipboard change into a snapshot for the capture worker: which changes are never
// recorded (the program's own writes, items another device sent, content its source asks monitors
// to leave alone), which formats are taken in which order, how large each may be, and which
// application the change is attributed to. Every access happens under clipboard_lock, and the
// clipboard is open only inside one call.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/locks.hpp"
#include "images/source_name.hpp"
#include "platform/api/clipboard.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/window_system.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::clipboard {

// The largest block read of each format; one byte more is refused unread.
namespace limit {
inline constexpr std::size_t event_marker = 1'024;
inline constexpr std::size_t can_include_in_history = 64;
inline constexpr std::size_t png = 33'554'432;
inline constexpr std::size_t dib = 71'303'168;          // CF_DIB and CF_DIBV5
inline constexpr std::size_t unicode_text = 2'097'154;  // 1 MiB of text as UTF-16 with its zero
inline constexpr std::size_t rich_format = 4'194'304;   // "HTML Format", "Rich Text Format"
}  // namespace limit

namespace text {
inline constexpr std::string_view busy = "剪贴板正被占用，未能记录这次复制";
inline constexpr std::string_view busy_alternate = "剪贴板正被占用，无法读取备用图片格式";
inline constexpr std::string_view too_large = "剪贴板内容超过大小限制，未保存这次复制";
inline constexpr std::string_view memory = "无法读取剪贴板内存";
}  // namespace text

// The pauses before the attempts to open the clipboard.
inline constexpr std::array<std::chrono::milliseconds, 5> open_pauses{
    std::chrono::milliseconds(0), std::chrono::milliseconds(10), std::chrono::milliseconds(25),
    std::chrono::milliseconds(50), std::chrono::milliseconds(100)};

// What the reads use of the platform and of the process.
struct ClipboardPort {
    platform::Clipboard& clipboard;
    platform::WindowSystem& windows;
    platform::Clock& clock;
    PoisonableLock& clipboard_lock;
    const std::atomic<bool>& listener_window;  // the listener runs
};

struct ClipboardSnapshot {
    std::string text;  // empty when there was none or an image was taken
    std::string source;
    std::string source_id;
    std::optional<Bytes> image;  // the raw bytes of the image format taken
    bool is_dib = false;         // CF_DIBV5 or CF_DIB; false for "PNG"
    FormatMap formats;           // "HTML Format" and "Rich Text Format" as read; empty with an image
    platform::ClipboardSequence sequence = 0;
};

// A read's outcome: nothing to record (empty), a snapshot, or a failure with its text.
using SnapshotRead = Result<std::optional<ClipboardSnapshot>>;

// Reads the change with sequence number `seq`. Nothing to record when the clipboard has changed
// again (a newer notice follows), when the program wrote it, for another device's item, for content
// marked to be left alone, and when it holds nothing to keep. The clipboard is opened in up to 5
// attempts after 0, 10, 25, 50 and 100 ms, clipboard_lock held throughout.
SnapshotRead capture_clipboard_change(ClipboardPort& port, platform::ClipboardSequence seq);

// CF_DIBV5, else CF_DIB, for a "PNG" that did not decode: nothing when there is neither or the
// clipboard changed meanwhile.
Result<std::optional<Bytes>> read_alternate_image(ClipboardPort& port, platform::ClipboardSequence seq);

// One format of the open clipboard, at most `max_bytes`: nothing when it is absent, empty or its
// name cannot be registered.
Result<std::optional<Bytes>> read_clipboard_format(platform::Clipboard& clipboard,
                                                   platform::ClipboardSession& session, std::string_view name,
                                                   std::size_t max_bytes);

// The application a window belongs to, by its process's executable; ("未知应用", "") when that
// cannot be found out. Never fails.
SourceName source_of_window(platform::WindowSystem& windows, platform::WindowId window);

// Whether a clipboard event marker names an item another device sent: JSON {"v": 1, "event": a
// UUID}, after trailing zero bytes are dropped.
bool is_received_item_marker(ByteView marker);

}  // namespace quorvel::desktop::clipboard
