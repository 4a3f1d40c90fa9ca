#pragma once
// The thread "clipboard-capture": takes the notices one by one, reads the clipboard, decodes images
// or extracts the text of rich formats, stores the item and keeps the capture state, the last error
// and the page informed. About once a minute it also expires the clear-history undo record and
// runs the retention purge.
//
// The AppRuntime lock is taken up to three times per notice (the skip checks; the exclusion check;
// storing and the status) and never held while the clipboard is read or an image decoded, so the
// checks are repeated before storing. clipboard_lock is taken only inside the reads.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "clipboard/clipboard_read.hpp"
#include "clipboard/notice_queue.hpp"

namespace quorvel::desktop::clipboard {

namespace capture_text {
inline constexpr std::string_view recording = "recording";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view save_failed = "保存失败，请检查磁盘空间和数据目录权限";
inline constexpr std::string_view purge_failed = "历史清理失败，将稍后重试";
inline constexpr std::string_view overflow = "复制速度过快，部分通知未处理，请重新复制需要保留的内容";
}  // namespace capture_text

inline constexpr auto maintenance_interval = std::chrono::seconds(60);
inline constexpr std::int64_t clear_undo_expiry_ms = 10'000;

// What the worker owns. `app` is used only while the worker holds a usable AppRuntime lock and has
// found `process->ended` unset under it (the App sets that flag under the same lock before it goes).
struct CaptureContext {
    platform::Platform platform;
    std::shared_ptr<ProcessWide> process;
    App* app = nullptr;
    NoticeReceiver notices;
    std::string device_name;
    std::shared_ptr<RuntimeLock> runtime;
};

// The worker's body; returns when the notice queue closes or the process has ended.
void capture_worker(CaptureContext& context);

// Whether `source_id` names an excluded application: the same length and the same bytes after
// folding ASCII A-Z to a-z on both sides; every other character compared exactly.
bool is_excluded_source(const std::vector<std::string>& excluded_apps, std::string_view source_id);

// Whether the worker skips a notice: capture paused, the program's own write, or not newer than the
// baseline (a wrapping signed difference).
bool skips_notice(const AppRuntime& runtime, platform::ClipboardSequence seq);

// A snapshot made ready to store, outside every lock: an image decoded (a "PNG" that does not decode
// is replaced by the clipboard's bitmap if it has one), or the text of rich formats extracted.
// Empty: nothing to record.
struct PreparedCapture {
    ClipboardSnapshot snapshot;
    std::optional<CapturedImage> image;
};
Result<std::optional<PreparedCapture>> prepare_capture(ClipboardPort& port, ClipboardSnapshot snapshot);

// The history item of a prepared capture.
ClipboardItem item_of_capture(PreparedCapture capture, const std::string& device_name);

}  // namespace quorvel::desktop::clipboard
