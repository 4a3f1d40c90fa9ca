// Clipboard capture end to end: the program runs on the fake world with a real store; tests copy
// as other programs would and look at the history, the capture state and the events.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "clipboard/capture_worker.hpp"
#include "clipboard/listener.hpp"
#include "fault_vfs.hpp"
#include "images/image_codec.hpp"
#include "images/image_test_support.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::clipboard {
namespace {

using desktop::testing::Desktop;
using platform::fake::FakeWorld;
using platform::fake::FormatContents;
using namespace std::chrono_literals;
namespace format = platform::format;

constexpr platform::WindowId editor = 77;
constexpr platform::ProcessId editor_process = 900;
constexpr std::string_view start_failed_text = "无法启动剪贴板监听，请退出后重试";

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A CF_UNICODETEXT block: little-endian UTF-16 with its terminating zero.
Bytes utf16_block(std::u16string_view text) {
    Bytes block;
    for (char16_t unit : text) {
        block.push_back(static_cast<std::uint8_t>(unit & 0xff));
        block.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    block.push_back(0), block.push_back(0);
    return block;
}

std::u16string u16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

FormatContents text_formats(std::u16string_view text) {
    return {{std::string(format::unicode_text), utf16_block(text)}};
}

// "HTML Format" around a fragment, with the offsets of its header.
Bytes html_format(std::string_view fragment) {
    const std::string before = "<html><body><!--StartFragment-->";
    const std::string after = "<!--EndFragment--></body></html>";
    const char* layout =
        "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n";
    const std::size_t header = 105;
    const std::size_t start = header + before.size(), end = start + fragment.size();
    char head[128];
    std::snprintf(head, sizeof head, layout, header, end + after.size(), start, end);
    return bytes_of(std::string(head) + before + std::string(fragment) + after);
}

Bytes png_of(const RgbaImage& image) {
    return *encode_png_limited(image.pixels, image.width, image.height);
}

// A 2 x 2 bottom-up 24-bit bitmap block.
Bytes small_dib() {
    return quorvel::testing::make_dib({.width = 2, .height = 2, .pixels = Bytes(16, 0x80)});
}

struct CaptureStatus {
    std::string state;
    std::optional<std::string> last_error;
    friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

void PrintTo(const CaptureStatus& s, std::ostream* out) {
    *out << s.state << " / " << s.last_error.value_or("(none)");
}

const CaptureStatus recording{"recording", std::nullopt};

CaptureStatus failed(std::string_view text) {
    return {"error", std::string(text)};
}

// The program started in the background; "NOTEPAD.EXE" owns window 77 and has the focus.
class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        add_program(editor, editor_process, "C:\\Windows\\System32\\NOTEPAD.EXE");
        world().windows.focus(editor);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << world().error_output();
    }

    FakeWorld& world() { return desk.world(); }

    void add_program(platform::WindowId window, platform::ProcessId process, std::string executable) {
        world().windows.add_process(process, std::move(executable));
        world().windows.add_window(window, process);
    }

    std::size_t reports() { return world().shell.count("capture_status_changed"); }

    bool wait_for_reports(std::size_t count) {
        return world().shell.pump_until([&] { return reports() >= count; });
    }

    // Copies as another program would and waits until the worker has reported on the change. A
    // millisecond passes first, so that the history lists the changes in the order they were made.
    void copy(FormatContents formats, platform::WindowId owner = editor) {
        world().clock.advance(1ms);
        std::size_t before = reports();
        world().clipboard.copy(std::move(formats), owner);
        ASSERT_TRUE(wait_for_reports(before + 1)) << "no report on the change";
    }

    void copy_text(std::u16string_view text, platform::WindowId owner = editor) {
        copy(text_formats(text), owner);
    }

    CaptureStatus status() {
        auto runtime = desk.state().runtime->lock();
        return {(*runtime)->capture_state, (*runtime)->last_error};
    }

    void with_runtime(const std::function<void(AppRuntime&)>& change) {
        auto runtime = desk.state().runtime->lock();
        change(**runtime);
    }

    // Runs the worker's maintenance of the next minute and waits until it has purged an item
    // stored as expired for it. The worker looks after the history only between notices, so once
    // this returns it has handled every notice queued before the call.
    void run_maintenance() {
        const std::string id = "expired-" + std::to_string(++maintenances_);
        with_runtime([&](AppRuntime& r) {
            (void)r.store.use([&](HistoryStore& s) {
                quorvel::testing::insert_item(
                    s, {.id = id, .text = id, .captured_at = world().clock.now_ms() - 31 * day_ms});
                return Status{};
            });
        });
        auto changes = [&] { return world().shell.count("history_changed"); };
        const std::size_t before = changes();
        world().clock.advance(maintenance_interval);
        ASSERT_TRUE(world().shell.pump_until([&] { return changes() > before; })) << "no maintenance";
    }

    nlohmann::json history() {
        auto answer = desk.call("query_history", R"({"query":{}})");
        EXPECT_TRUE(answer.ok()) << answer.text;
        return answer.ok() ? nlohmann::json::parse(answer.text)["items"] : nlohmann::json::array();
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& item : history()) out.push_back(item["text"]);
        return out;
    }

    // Stores `count` items captured at `captured_at`, in one transaction.
    void insert_items(int count, std::int64_t captured_at, const std::string& prefix) {
        with_runtime([&](AppRuntime& r) {
            (void)r.store.use([&](HistoryStore& s) {
                quorvel::testing::exec_sql(s, "BEGIN");
                for (int i = 0; i < count; ++i) {
                    std::string id = prefix + std::to_string(i);
                    quorvel::testing::insert_item(
                        s, {.id = id, .text = "old entry " + id, .captured_at = captured_at});
                }
                quorvel::testing::exec_sql(s, "COMMIT");
                return Status{};
            });
        });
    }

    // Copies while holding the lock: the worker waits for it at its next step, and the change is
    // noticed meanwhile.
    void copy_while_the_worker_waits(std::u16string_view text) {
        auto runtime = desk.state().runtime->lock();
        world().clipboard.copy(text_formats(text), editor);
        ASSERT_TRUE(world().clipboard.wait_until_notified());
    }

    // What the store's connection writes while the log lives, in order, a letter per row: "i",
    // "u" or "d" for items, "s" for the search index's boundary (moved by each upkeep step). The
    // hook goes before the log does, also when an assertion ends the test early: the worker
    // writes on while the fixture shuts the program down.
    class WriteLog {
      public:
        explicit WriteLog(CaptureTest& test) : test_(test) { hook(this); }
        ~WriteLog() { hook(nullptr); }
        std::string letters() {
            std::lock_guard lock(mutex_);
            return letters_;
        }
        std::size_t count(char letter) {
            std::lock_guard lock(mutex_);
            return static_cast<std::size_t>(std::count(letters_.begin(), letters_.end(), letter));
        }

      private:
        void hook(WriteLog* log) {
            test_.with_runtime([&](AppRuntime& r) {
                (void)r.store.use([&](HistoryStore& s) {
                    sqlite3_update_hook(s.connection(), log ? &WriteLog::on_write : nullptr, log);
                    return Status{};
                });
            });
        }
        static void on_write(void* context, int op, const char*, const char* table, sqlite3_int64) {
            auto& log = *static_cast<WriteLog*>(context);
            char letter = 0;
            if (std::string_view(table) == "items") {
                letter = op == SQLITE_INSERT ? 'i' : op == SQLITE_UPDATE ? 'u' : 'd';
            } else if (std::string_view(table) == "search_bitmap_state") {
                letter = 's';
            }
            if (!letter) return;
            std::lock_guard lock(log.mutex_);
            log.letters_ += letter;
        }
        CaptureTest& test_;
        std::mutex mutex_;
        std::string letters_;
    };

    AppOptions options;
    Desktop desk;
    int maintenances_ = 0;
};

TEST_F(CaptureTest, RecordsEachKindWithItsSourceAndFormats) {
    add_program(78, 901, "C:\\Program Files\\Microsoft VS Code\\Code.exe");
    world().windows.add_window(79, 902);  // a process whose executable cannot be found out
    struct Case {
        const char* id;
        FormatContents formats;
        platform::WindowId owner;
        std::string text, kind, source, source_id;
        std::vector<std::string> rich_formats;
    };
    const std::vector<Case> cases{
        {"text", text_formats(u"hello 你好"), editor, "hello 你好", "text", "NOTEPAD.EXE", "notepad.exe", {}},
        {"link",
         text_formats(u"https://example.com/a?b=1"),
         editor,
         "https://example.com/a?b=1",
         "link",
         "NOTEPAD.EXE",
         "notepad.exe",
         {}},
        {"text and html",
         {{"CF_UNICODETEXT", utf16_block(u"plain")}, {"HTML Format", html_format("<b>plain</b>")}},
         editor,
         "plain",
         "text",
         "NOTEPAD.EXE",
         "notepad.exe",
         {"HTML Format"}},
        {"html only",
         {{"HTML Format", html_format("<b>x</b> <em>y</em> <code>z</code>")}},
         editor,
         "**x** *y* `z`",
         "text",
         "NOTEPAD.EXE",
         "notepad.exe",
         {"HTML Format"}},
        {"rtf only",
         {{"Rich Text Format", bytes_of("{\\rtf1\\ansi\\ansicpg936 \\'c4\\'e3\\'ba\\'c3}")}},
         editor,
         "你好",
         "text",
         "NOTEPAD.EXE",
         "notepad.exe",
         {"Rich Text Format"}},
        {"no owner: the window in front",
         text_formats(u"from the front"),
         platform::no_window,
         "from the front",
         "text",
         "NOTEPAD.EXE",
         "notepad.exe",
         {}},
        {"owner Code.exe", text_formats(u"code"), 78, "code", "text", "Code", "code.exe", {}},
        {"unknown process", text_formats(u"nameless"), 79, "nameless", "text", "未知应用", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::size_t changes = world().shell.count("history_changed");
        copy(c.formats, c.owner);
        EXPECT_EQ(status(), recording);
        EXPECT_EQ(world().shell.count("history_changed"), changes + 1);
        auto newest = history().at(0);
        EXPECT_EQ(newest["text"], c.text);
        EXPECT_EQ(newest["kind"], c.kind);
        EXPECT_EQ(newest["source"], c.source);
        EXPECT_EQ(newest["sourceId"], c.source_id);
        EXPECT_EQ(newest["device"], desk.state().device_name);
        EXPECT_EQ(newest["richFormats"], c.rich_formats);
    }
}

TEST_F(CaptureTest, ChangesMarkedToBeLeftAloneAreNotRecorded) {
    const std::string uuid = "3f2b8c1e-9d4a-4f6b-8e2a-1c5d7e9f0a1b";
    auto with = [](std::u16string_view text, std::string name, Bytes bytes) {
        FormatContents formats = text_formats(text);
        formats[std::move(name)] = std::move(bytes);
        return formats;
    };
    auto marker = [](std::string json) {
        Bytes bytes = bytes_of(json);
        bytes.push_back(0), bytes.push_back(0);  // blocks carry trailing zeros
        return bytes;
    };
    struct Case {
        const char* id;
        FormatContents formats;
        bool recorded;
    };
    const std::vector<Case> cases{
        {"marker of a received item",
         with(u"m1", "application/x-quorvel-event", marker(R"({"v":1,"event":")" + uuid + "\"}")), false},
        {"marker, simple uuid form",
         with(u"m2", "application/x-quorvel-event",
              marker(R"({"event":"3f2b8c1e9d4a4f6b8e2a1c5d7e9f0a1b","v":1})")),
         false},
        {"marker v 2",
         with(u"m3", "application/x-quorvel-event", marker(R"({"v":2,"event":")" + uuid + "\"}")), true},
        {"marker v 1.0",
         with(u"m4", "application/x-quorvel-event", marker(R"({"v":1.0,"event":")" + uuid + "\"}")), true},
        {"marker without a uuid",
         with(u"m5", "application/x-quorvel-event", marker(R"({"v":1,"event":"abc"})")), true},
        {"marker not json", with(u"m6", "application/x-quorvel-event", marker("{v:1")), true},
        {"excluded from monitoring",
         with(u"secret", "ExcludeClipboardContentFromMonitorProcessing", Bytes{1}), false},
        {"history forbidden", with(u"h1", "CanIncludeInClipboardHistory", Bytes{0, 0, 0, 0}), false},
        {"history allowed", with(u"h2", "CanIncludeInClipboardHistory", Bytes{1, 0, 0, 0}), true},
        {"history flag too short", with(u"h3", "CanIncludeInClipboardHistory", Bytes{0, 0, 0}), true},
        {"only a zero unit", {{"CF_UNICODETEXT", Bytes{0, 0}}}, false},
        {"nothing at all", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::size_t before = history().size();
        copy(c.formats);
        EXPECT_EQ(history().size(), before + (c.recorded ? 1 : 0));
        EXPECT_EQ(status(), recording);
    }
}

TEST_F(CaptureTest, FailuresSetTheStateAndTheirText) {
    using Outcome = platform::FormatRead::Outcome;
    struct Case {
        const char* id;
        FormatContents formats;
        std::function<void(platform::fake::FakeClipboard&)> script;
        std::string_view error;
    };
    auto none = [](platform::fake::FakeClipboard&) {};
    const std::vector<Case> cases{
        {"history flag above 64 bytes",
         [] {
             FormatContents f = text_formats(u"x");
             f["CanIncludeInClipboardHistory"] = Bytes(65, 1);
             return f;
         }(),
         none, text::too_large},
        {"odd text block", {{"CF_UNICODETEXT", Bytes{'a', 0, 'b'}}}, none, "剪贴板文字格式不完整"},
        {"unpaired surrogate", text_formats(u"a\xD800"), none, "剪贴板文字不是有效的 UTF-16"},
        {"text above 1 MiB", text_formats(std::u16string(349'526, u'中')), none, "文字超过 1 MiB 限制"},
        {"text block above its limit", text_formats(std::u16string(1'048'577, u'a')), none, text::too_large},
        {"unreadable text", text_formats(u"x"),
         [](auto& board) {
             board.script_read("CF_UNICODETEXT", {Outcome::failed, {}, "access denied"});
         },
         "access denied"},
        {"unmappable text", text_formats(u"x"),
         [](auto& board) {
             board.script_read("CF_UNICODETEXT", {Outcome::memory_unavailable, {}, {}});
         },
         text::memory},
        {"png too large, no bitmap",
         {{"PNG", Bytes{1}}},
         [](auto& board) {
             board.script_read("PNG", {Outcome::too_large, {}, {}});
         },
         text::too_large},
        {"corrupt png, no bitmap", {{"PNG", bytes_of("not a png")}}, none, "图片格式损坏或不受支持"},
        {"16 million pixels passed",
         {{"PNG", quorvel::testing::png_with_size(quorvel::testing::solid(1, 1, 0xff0000ff), 4001, 4000)}},
         none,
         "图片超过 1600 万像素限制，未保存这次复制"},
        {"core bitmap header",
         {{"CF_DIB", quorvel::testing::make_dib({.header_size = 12})}},
         none,
         "暂不支持这种 DIB 图片头"},
        {"palette of 257",
         {{"CF_DIB", quorvel::testing::make_dib({.bit_count = 8, .colours_used = 257})}},
         none,
         "DIB 调色板超出限制"},
        {"rtf nested 257 deep",
         {{"Rich Text Format", bytes_of("{\\rtf1 " + std::string(256, '{') + "x" + std::string(257, '}'))}},
         none,
         "RTF 嵌套层级超过限制"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::size_t before = history().size();
        c.script(world().clipboard);
        copy(c.formats);
        EXPECT_EQ(status(), failed(c.error));
        EXPECT_EQ(history().size(), before);
    }
    // The next stored change clears the error; 1 MiB of text exactly is within the limit.
    copy_text(std::u16string(1'048'576, u'a'));
    EXPECT_EQ(status(), recording);
    EXPECT_EQ(history().at(0)["text"].get<std::string>().size(), 240u);  // the page's cut
}

TEST_F(CaptureTest, ImagesComeBeforeTextAndABadPngGivesWayToTheBitmap) {
    const auto& wake = desk.app().process_wide().ocr_wake;
    copy_text(u"not an image");
    EXPECT_EQ(wake.offered(), 0u);

    // Text and a PNG: only the image, without text or rich formats.
    copy({{"CF_UNICODETEXT", utf16_block(u"caption")},
          {"HTML Format", html_format("<p>caption</p>")},
          {"PNG", png_of(quorvel::testing::solid(100, 50, 0x336699ff))}});
    EXPECT_EQ(status(), recording);
    auto image = history().at(0);
    EXPECT_EQ(image["kind"], "image");
    EXPECT_EQ(image["image"]["width"], 100);
    EXPECT_EQ(image["image"]["height"], 50);
    EXPECT_EQ(image["richFormats"], nlohmann::json::array());
    EXPECT_EQ(wake.offered(), 1u);  // one wake-up per stored image
    {
        auto runtime = desk.state().runtime->lock();
        auto thumbnail = (*runtime)->store.use(
            [&](HistoryStore& s) { return load_image_asset(s, image["id"].get<std::string>(), true); });
        ASSERT_TRUE(thumbnail);
        auto pixels = decode_image_limited(*thumbnail, ImageFormat::png);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 320u);
        EXPECT_EQ(pixels->height, 160u);
    }

    // A PNG that does not decode, or cannot be read, while a bitmap is there too: stored from the bitmap.
    copy({{"PNG", bytes_of("broken")}, {"CF_DIB", small_dib()}});
    EXPECT_EQ(status(), recording);
    EXPECT_EQ(history().at(0)["image"]["width"], 2);
    using Outcome = platform::FormatRead::Outcome;
    world().clipboard.script_read("PNG", {Outcome::too_large, {}, {}});
    copy({{"PNG", Bytes{1}},
          {"CF_DIBV5", quorvel::testing::make_dib({.width = 3, .height = 1, .pixels = Bytes(12, 1)})}});
    EXPECT_EQ(status(), recording);
    EXPECT_EQ(history().at(0)["image"]["width"], 3);

    // Pictures that differ only under full transparency are one entry.
    auto faint = quorvel::testing::solid(4, 4, 0x12345600);
    auto other = quorvel::testing::solid(4, 4, 0x65432100);
    std::size_t before = history().size();
    copy({{"PNG", png_of(faint)}});
    copy({{"PNG", png_of(other)}});
    EXPECT_EQ(history().size(), before + 1);
}

// 65 changes while the worker is held inside a read: one notice does not fit, the overflow is
// reported once, and of the burst only the newest content is stored.
TEST_F(CaptureTest, ABurstBeyondTheQueueIsReportedOnceAndOnlyTheNewestIsStored) {
    auto& board = world().clipboard;
    board.block_opens(true);
    board.copy(text_formats(u"before the burst"), editor);
    ASSERT_TRUE(board.wait_for_blocked_opens(1));

    // The listener is told late, as a busy one would be: every notice carries the newest number.
    board.hold_notifications(true);
    for (int n = 1; n <= 65; ++n) board.copy(text_formats(u16("burst " + std::to_string(n))), editor);
    board.hold_notifications(false);
    ASSERT_TRUE(board.wait_until_notified());

    std::mutex seen_mutex;
    std::vector<CaptureStatus> seen;  // the state at each report, seen from the worker's thread
    world().shell.set_emit_observer([&](const platform::fake::EmittedEvent& event) {
        if (event.name != "capture_status_changed") return;
        // The worker sends this notice without the state's lock, but the main thread may hold it a
        // moment: wait for it rather than miss a report (the worker cannot move on meanwhile, so the
        // state read is the one reported).
        auto runtime = desktop::testing::lock_once_free(*desk.state().runtime);
        std::lock_guard lock(seen_mutex);
        if (runtime) seen.push_back({(*runtime)->capture_state, (*runtime)->last_error});
    });
    const std::size_t before = reports();
    board.block_opens(false);
    // The held notice and the 64 queued ones, each stored by the worker under the sanitizers.
    ASSERT_TRUE(world().shell.pump_until(
        [&] {
            std::lock_guard lock(seen_mutex);
            return seen.size() >= 65;
        },
        120s));
    world().shell.set_emit_observer(nullptr);
    EXPECT_EQ(reports(), before + 65);

    ASSERT_EQ(seen.size(), 65u);
    EXPECT_EQ(seen.front(), failed(capture_text::overflow));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), failed(capture_text::overflow)), 1);
    EXPECT_EQ(texts(), (std::vector<std::string>{"burst 65"}));

    copy_text(u"after the burst");
    EXPECT_EQ(status(), recording);
    EXPECT_EQ(history().at(0)["text"], "after the burst");
}

TEST_F(CaptureTest, ABusyClipboardIsTriedFiveTimesOnTheVirtualClock) {
    const std::vector<platform::Clock::Duration> pauses{0ms, 10ms, 25ms, 50ms, 100ms};
    struct Case {
        int busy_opens;
        CaptureStatus status;
        std::size_t stored;
    };
    for (const Case& c : {Case{4, recording, 1}, Case{5, failed(text::busy), 0}}) {
        SCOPED_TRACE(c.busy_opens);
        std::size_t before = history().size();
        world().clock.clear_sleeps();
        world().clipboard.hold_open(c.busy_opens);
        world().clock.set_auto_advance(true);
        copy_text(u"busy " + std::u16string(1, char16_t(u'0' + c.busy_opens)));
        world().clock.set_auto_advance(false);
        EXPECT_EQ(world().clock.sleeps(), pauses);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(history().size(), before + c.stored);
    }
}

TEST_F(CaptureTest, OwnWritesAndChangesBeforeAPauseAreNeverRecorded) {
    auto& board = world().clipboard;
    // The program's own write (the listener owns the clipboard) is read as nothing.
    {
        auto session = board.open();
        ASSERT_TRUE(session);
        ASSERT_TRUE((*session)->empty());
        ASSERT_TRUE((*session)->set(format::unicode_text, utf16_block(u"written by us")));
        std::size_t before = reports();
        session->reset();
        ASSERT_TRUE(wait_for_reports(before + 1));
    }
    // A change whose number is the recorded own write is skipped, though the clipboard still holds
    // it when the worker gets to it; the next is recorded.
    run_maintenance();  // the worker is back at its notices
    with_runtime([&](AppRuntime& r) { r.own_clipboard_write = board.sequence_number() + 1; });
    board.copy(text_formats(u"own write number"), editor);
    ASSERT_TRUE(board.wait_until_notified());
    run_maintenance();
    copy_text(u"first kept");

    // A change made before the pause was toggled (off and on again) counts as handled.
    {
        auto runtime = desk.state().runtime->lock();
        board.copy(text_formats(u"before the pause"), editor);
        ASSERT_TRUE(board.wait_until_notified());
        (*runtime)->settings.paused = true;
        (*runtime)->last_sequence = board.sequence_number();
        (*runtime)->settings.paused = false;
        (*runtime)->last_sequence = board.sequence_number();
    }
    // So is one made while paused.
    with_runtime([&](AppRuntime& r) { r.settings.paused = true; });
    board.copy(text_formats(u"while paused"), editor);
    ASSERT_TRUE(board.wait_until_notified());
    with_runtime([&](AppRuntime& r) {
        r.settings.paused = false;
        r.last_sequence = board.sequence_number();
    });
    copy_text(u"second kept");

    EXPECT_EQ(texts(), (std::vector<std::string>{"second kept", "first kept"}));
}

TEST_F(CaptureTest, ExcludedApplicationsFoldOnlyAsciiLetters) {
    struct Case {
        const char* id;
        std::string excluded;
        std::string executable;
        bool recorded;
    };
    const std::vector<Case> cases{
        {"upper-case entry", "NOTEPAD.EXE", "C:\\Windows\\notepad.exe", false},
        {"upper-case file", "notepad.exe", "C:\\Windows\\NOTEPAD.EXE", false},
        {"full-width file", "NOTEPAD.EXE", "C:\\Tools\\ｎｏｔｅｐａｄ.exe", true},
        {"full-width case differs", "ＮＯＴＥＰＡＤ.EXE", "C:\\Tools\\ｎｏｔｅｐａｄ.exe", true},
        {"full-width, ascii case differs", "ｎｏｔｅｐａｄ.EXE", "C:\\Tools\\ｎｏｔｅｐａｄ.exe", false},
    };
    platform::WindowId window = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ++window;
        add_program(window, static_cast<platform::ProcessId>(window), c.executable);
        with_runtime([&](AppRuntime& r) { r.settings.excluded_apps = {"other.exe", c.excluded}; });
        std::size_t before = history().size();
        copy_text(u"from " + std::u16string(1, char16_t(window)), window);
        EXPECT_EQ(history().size(), before + (c.recorded ? 1 : 0));
        EXPECT_EQ(status(), recording);
    }
}

TEST_F(CaptureTest, MaintenanceRunsEveryMinuteWithoutNotices) {
    auto& clock = world().clock;
    auto add_expired = [&](std::string id) {
        with_runtime([&](AppRuntime& r) {
            (void)r.store.use([&](HistoryStore& s) {
                quorvel::testing::insert_item(
                    s, {.id = id, .text = id, .captured_at = clock.now_ms() - 31 * day_ms});
                return Status{};
            });
        });
    };
    auto pending_clear = [&] {
        auto runtime = desk.state().runtime->lock();
        return (*runtime)->pending_clear.has_value();
    };
    auto changes = [&] { return world().shell.count("history_changed"); };

    // The worker waits 60 s for a notice at a time, and looks after the history when at least
    // 60 s have passed since it last did: here at 119 s (after the notice at 59 s) and at 179 s.
    add_expired("expired-1");
    clock.advance(59s);
    copy_text(u"a notice in between");
    EXPECT_EQ(texts(), (std::vector<std::string>{"a notice in between", "expired-1"}));
    // 9,999 ms old at the next maintenance, 60 s after the notice: it can still be undone then.
    const std::int64_t notice_at = clock.now_ms();
    with_runtime([&](AppRuntime& r) {
        r.pending_clear = ClearUndoRecord{"token", {}, notice_at + 60'000 - 9'999};
    });

    std::size_t before = changes();
    clock.advance(60s);
    ASSERT_TRUE(world().shell.pump_until([&] { return changes() > before; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"a notice in between"}));
    EXPECT_TRUE(pending_clear());

    add_expired("expired-2");
    before = changes();
    clock.advance(60s);
    ASSERT_TRUE(world().shell.pump_until([&] { return changes() > before; }));
    EXPECT_FALSE(pending_clear());
    EXPECT_EQ(texts(), (std::vector<std::string>{"a notice in between"}));
    EXPECT_EQ(status(), recording);
}

// The search index's upkeep after a maintenance takes many steps for a long history; the worker
// gives the store back between them, so that a change copied meanwhile is stored while the
// upkeep goes on, not after it.
TEST_F(CaptureTest, ACaptureDuringTheSearchIndexUpkeepIsStoredBetweenItsSteps) {
    insert_items(12'000, world().clock.now_ms() - 1000, "old-");
    WriteLog writes(*this);
    world().clock.advance(maintenance_interval);
    ASSERT_TRUE(world().shell.pump_until([&] { return writes.count('s') >= 1; }, 60s)) << "no upkeep";
    copy_while_the_worker_waits(u"copied during the upkeep");
    auto upkeep_done = [&] {
        auto runtime = desk.state().runtime->lock();
        bool done = false;
        (void)(*runtime)->store.use([&](HistoryStore& s) {
            done = quorvel::testing::query_int(s, "SELECT sealed FROM search_bitmap_state") ==
                   quorvel::testing::query_int(s, "SELECT max(rowid) + 1 FROM items");
            return Status{};
        });
        return done;
    };
    auto stored = [&] {
        auto answer = desk.call("query_history", R"({"query":{"text":"copied during"}})");
        return answer.ok() && nlohmann::json::parse(answer.text)["total"] == 1;
    };
    ASSERT_TRUE(world().shell.pump_until([&] { return stored() && upkeep_done(); }, 60s));
    const std::string written = writes.letters();
    const auto capture = written.find('i');
    ASSERT_NE(capture, std::string::npos);
    EXPECT_GT(std::count(written.begin() + static_cast<std::ptrdiff_t>(capture), written.end(), 's'), 3)
        << "the capture waited for the upkeep's end";
    EXPECT_EQ(texts().front(), "copied during the upkeep");
}

// A purge of many expired items (a shortened retention, a long time away) goes in steps too: a
// change copied while it runs is stored between its steps, not after the last one.
TEST_F(CaptureTest, ACaptureDuringALongPurgeIsStoredBetweenItsSteps) {
    constexpr std::size_t expired = 3'000;
    insert_items(expired, world().clock.now_ms() - 31 * day_ms, "expired-");
    WriteLog writes(*this);  // "u": an item expired, "i": the capture's item
    world().clock.advance(maintenance_interval);
    ASSERT_TRUE(world().shell.pump_until([&] { return writes.count('u') >= 1; }, 60s)) << "no purge";
    copy_while_the_worker_waits(u"copied during the purge");
    auto stored = [&] {
        auto answer = desk.call("query_history", R"({"query":{"text":"copied during"}})");
        return answer.ok() && nlohmann::json::parse(answer.text)["total"] == 1;
    };
    ASSERT_TRUE(world().shell.pump_until([&] { return stored() && writes.count('u') == expired; }, 60s));
    const std::string written = writes.letters();
    const auto capture = written.find('i');
    ASSERT_NE(capture, std::string::npos);
    EXPECT_LT(capture, written.rfind('u')) << "the capture waited for the purge's end";
    EXPECT_EQ(texts().front(), "copied during the purge");
}

TEST_F(CaptureTest, StartFailuresLeaveTheProgramRunningWithoutCapture) {
    struct Case {
        const char* id;
        std::function<void(FakeWorld&)> arrange;
    };
    const std::vector<Case> cases{
        {"listener refused",
         [](FakeWorld& w) { w.clipboard.fail_listener("Cannot register clipboard listener"); }},
        {"listener thread", [](FakeWorld& w) { w.threads.failures().fail("clipboard-events"); }},
        {"worker thread", [](FakeWorld& w) { w.threads.failures().fail("clipboard-capture"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Desktop fresh;
        c.arrange(fresh.world());
        ASSERT_TRUE(fresh.start({"quorvel", "--background"}));
        auto runtime = fresh.state().runtime->lock();
        EXPECT_EQ((*runtime)->capture_state, "error");
        EXPECT_EQ((*runtime)->last_error, start_failed_text);
    }

    // A listener that never says whether it listens is given up after 5 s of the clock.
    Desktop silent;
    silent.world().clipboard.stall_listener();
    // "cloud-sync" waits on the clock too, from before the listener starts: the hand moves the clock
    // on by 5 s whenever someone waits, until start-up is through.
    std::atomic<bool> through{false};
    std::thread clock_hand([&] {
        while (!through.load()) {
            if (silent.world().clock.wait_for_sleepers(1, 100ms)) silent.world().clock.advance(5s);
        }
    });
    bool started = silent.start({"quorvel", "--background"});
    through.store(true);
    clock_hand.join();
    ASSERT_TRUE(started);
    auto runtime = silent.state().runtime->lock();
    EXPECT_EQ((*runtime)->capture_state, "error");
    EXPECT_EQ((*runtime)->last_error, start_failed_text);
}

TEST_F(CaptureTest, TheListenerStartsOncePerProcessAndAgainInTheNext) {
    platform::Platform platform = world().platform();
    auto second = start_clipboard_listener(platform, desk.app().process_wide_shared());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, listener_started_text);
    copy_text(u"still listening");
    EXPECT_EQ(texts(), (std::vector<std::string>{"still listening"}));

    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    EXPECT_EQ(status().state, "recording");
    copy_text(u"the next process");
    EXPECT_EQ(texts(), (std::vector<std::string>{"the next process", "still listening"}));
}

TEST_F(CaptureTest, AnUnusableStateLockStoresNothingButStillReports) {
    try {
        auto runtime = desk.state().runtime->lock();
        throw std::runtime_error("a job failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    copy_text(u"not stored");
    ASSERT_TRUE(desk.restart({"quorvel", "--background"}));
    EXPECT_EQ(texts(), std::vector<std::string>{});
}

class CaptureStoreFailureTest : public CaptureTest {
  protected:
    void SetUp() override {
        options.open_store = [](const std::filesystem::path& path, DatabaseKey key) {
            return open_store(quorvel::testing::fault_vfs_uri(path), key);
        };
        CaptureTest::SetUp();
    }
    void TearDown() override { quorvel::testing::disarm_fault(); }
};

TEST_F(CaptureStoreFailureTest, FailedSavesAndPurgesSayWhatFailed) {
    using quorvel::testing::arm_fault;
    using quorvel::testing::FaultMode;
    using quorvel::testing::FileOp;

    arm_fault({.op = FileOp::write, .nth = 1, .result = SQLITE_IOERR_WRITE, .mode = FaultMode::persistent});
    copy_text(u"lost to the disk");
    quorvel::testing::disarm_fault();
    EXPECT_EQ(status(), failed(capture_text::save_failed));
    copy_text(u"saved again");
    EXPECT_EQ(status(), recording);

    with_runtime([&](AppRuntime& r) {
        (void)r.store.use([&](HistoryStore& s) {
            quorvel::testing::insert_item(
                s, {.id = "old", .text = "old", .captured_at = world().clock.now_ms() - 31 * day_ms});
            return Status{};
        });
    });
    arm_fault({.op = FileOp::write, .nth = 1, .result = SQLITE_IOERR_WRITE, .mode = FaultMode::persistent});
    std::size_t before = reports();
    world().clock.advance(60s);
    ASSERT_TRUE(wait_for_reports(before + 1));
    quorvel::testing::disarm_fault();
    // The state stays; the purge is tried again a minute later.
    EXPECT_EQ(status(), (CaptureStatus{"recording", std::string(capture_text::purge_failed)}));
    std::size_t changes = world().shell.count("history_changed");
    world().clock.advance(60s);
    ASSERT_TRUE(world().shell.pump_until([&] { return world().shell.count("history_changed") > changes; }));
    EXPECT_EQ(texts(), (std::vector<std::string>{"saved again"}));
}

}  // namespace
}  // namespace quorvel::desktop::clipboard
