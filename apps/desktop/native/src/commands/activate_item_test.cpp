// "activate_item" as the page calls it, on the fake world with the program's real store: what
// each action writes, every refusal before a write, and the paste with its answers and the panel.
#include "commands/activate_item.hpp"

#include <condition_variable>
#include <mutex>

#include "clipboard/paste.hpp"
#include "commands/command_test_support.hpp"
#include "images/image_codec.hpp"

namespace quorvel::desktop::commands {
namespace {

using namespace test_support;
using platform::Key;
using platform::WindowId;
using platform::fake::FakeWindowSystem;
using platform::fake::FormatContents;
using quorvel::testing::insert_asset;
using quorvel::testing::insert_format;

// The panel's window belongs to the program's own process and the editor's to another, which is
// how the fake world tells them apart.
constexpr WindowId panel_window = 5;
constexpr WindowId editor = 77;
constexpr platform::ProcessId editor_process = 900;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The clipboard's form of Unicode text: UTF-16 little-endian with a closing zero unit. "hi"
// becomes 68 00 69 00 00 00. Widening each char this way is right for ASCII only.
Bytes text_block(std::string_view ascii) {
    Bytes block;
    for (char c : ascii) block.push_back(std::uint8_t(c)), block.push_back(0);
    block.push_back(0), block.push_back(0);
    return block;
}

std::string arguments(const std::string& id, std::string_view action, std::optional<std::string> draft = {}) {
    nlohmann::json args{{"id", id}, {"action", action}};
    // Without a draft the key is left out altogether, not sent as null.
    if (draft) args["draft"] = *draft;
    return args.dump();
}

std::string json_text(std::string_view text) {
    return nlohmann::json(text).dump();
}

// Holds the task workers of the program's runtime, one at a time, until opened: tasks queued
// meanwhile then run in the order they were queued.
class TaskGate {
  public:
    ~TaskGate() { open(); }

    // Occupies one more worker and returns once it does.
    void hold(App& app) {
        // The worker's coroutine is queued behind the tasks already there, so when hold() returns
        // on the last free worker, those have run up to their first suspension.
        app.runtime().spawn(block_worker(*this));
        std::unique_lock lock(mutex_);
        // Calls add up: the second one waits until two workers are held, not one.
        const int wanted = ++asked_;
        changed_.wait(lock, [&] { return holding_ >= wanted; });
    }

    // Stays open: a worker that arrives later passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    // Waits on a condition variable and not with co_await, which is the point: the thread itself
    // is blocked and can run no other task. The wait releases the mutex, so further workers can
    // check in.
    static asio::awaitable<void> block_worker(TaskGate& gate) {
        std::unique_lock lock(gate.mutex_);
        ++gate.holding_;
        gate.changed_.notify_all();
        gate.changed_.wait(lock, [&] { return gate.open_; });
        co_return;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int asked_ = 0;
    int holding_ = 0;
    bool open_ = false;
};

// The editor had the focus when the panel opened at start-up, so it is the paste target; the
// panel has the focus now. Every wait of the paste moves the clock on by itself.
class ActivateItemTest : public CommandTest {
  protected:
    void SetUp() override {
        auto& windows = desk.world().windows;
        windows.add_window(panel_window, FakeWindowSystem::own_process);
        windows.add_window(editor, editor_process);
        // The order matters: the editor must be in front when the program starts and the panel
        // only after, or the paste target would be another window.
        windows.focus(editor);
        ASSERT_TRUE(desk.start({"quorvel"}));
        windows.focus(panel_window);
        desk.world().clock.set_auto_advance(true);

        add_item({.id = item_id(1), .text = "hello"});
        add_item({.id = item_id(2), .text = "图片 1×1", .kind = "image"});
        // Deleted but still a row in the store; the command has to treat it like an id that never
        // existed.
        add_item({.id = item_id(3), .text = "gone", .deleted_at = 5});
        add_item({.id = item_id(4), .text = "图片 2×2", .kind = "image"});  // its picture is missing
        with_store([&](HistoryStore& store) {
            insert_format(store, item_id(1), "HTML Format", bytes_of("<b>hello</b>"));
            insert_format(store, item_id(1), "Rich Text Format", bytes_of("{\\rtf1 hello}"));
            // A stored format that no copy puts on the clipboard: the expected contents of a whole
            // copy below list the other two and the text.
            insert_format(store, item_id(1), "text/html", bytes_of("<b>hello</b>"));
            // The image has a format of its own, so a copy can be seen to carry it beside the
            // picture.
            insert_format(store, item_id(2), "HTML Format", bytes_of("<img>"));
            insert_asset(store, item_id(2), 1, 1, png, png);
        });
    }

    platform::fake::Answer activate(const std::string& id, std::string_view action,
                                    std::optional<std::string> draft = {}) {
        return desk.call("activate_item", arguments(id, action, std::move(draft)));
    }

    // Reads the record under the same lock that the command writes it under. Empty means that no
    // write of the program's own is on record.
    std::optional<platform::ClipboardSequence> own_write() {
        auto runtime = desk.state().runtime->lock();
        return (*runtime)->own_clipboard_write;
    }

    // The names of the latest write in the order they were written, which a comparison of contents
    // would not show. At least one write must have been made.
    std::vector<std::string> last_written_names() {
        std::vector<std::string> names;
        auto writes = board().writes();
        for (auto& [name, bytes] : writes.back()) names.push_back(name);
        return names;
    }

    platform::fake::FakeClipboard& board() { return desk.world().clipboard; }
    FakeWindowSystem& windows() { return desk.world().windows; }
    platform::fake::FakeShell& shell() { return desk.world().shell; }

    // One RGBA pixel, encoded by the program's own encoder, so the stored picture is one it can
    // decode again.
    const Bytes png = *encode_png_limited(Bytes{9, 8, 7, 255}, 1, 1);
};

TEST_F(ActivateItemTest, RefusalsWriteNothing) {
    // The count is taken up front and compared after the whole list, so one write by any refused
    // call would show. The list also fixes which check wins: "COPY" on a missing item is an
    // unknown action, so names are case-sensitive and looked at before the item, and an image with
    // "paste_plain" is refused as an image even with a draft. The draft of 1'048'577 bytes is one
    // over the limit.
    const std::string text = item_id(1), image = item_id(2);
    const std::size_t writes = board().writes().size();
    expect_answers({
        refuses(
            "activate_item", R"({"action":"copy"})",
            "invalid args `id` for command `activate_item`: command activate_item missing required key id"),
        refuses(
            "activate_item", R"({"id":")" + text + R"("})",
            "invalid args `action` for command `activate_item`: command activate_item missing required key "
            "action"),
        refuses(
            "activate_item", R"({"id":")" + text + R"(","action":"copy","draft":7})",
            "invalid args `draft` for command `activate_item`: invalid type for `draft`: expected a string, "
            "found an integer"),
        refuses("activate_item", arguments("no-such-item", "COPY"), "未知操作"),
        refuses("activate_item", arguments(text, "cut"), "未知操作"),
        refuses("activate_item", arguments("no-such-item", "copy"), "记录已不存在"),
        refuses("activate_item", arguments(item_id(3), "paste"), "记录已不存在"),
        refuses("activate_item", arguments(image, "paste_plain"), "图片没有可粘贴的纯文本，请选择粘贴图片"),
        refuses("activate_item", arguments(image, "paste_plain", "words"),
                "图片没有可粘贴的纯文本，请选择粘贴图片"),
        refuses("activate_item", arguments(text, "copy_text"), "智能复制缺少文字内容"),
        refuses("activate_item", arguments(image, "copy", "words"), "临时文字无效或超过 1 MiB"),
        refuses("activate_item", arguments(image, "paste", "图片 1×1"), "临时文字无效或超过 1 MiB"),
        refuses("activate_item", arguments(text, "copy", ""), "临时文字无效或超过 1 MiB"),
        refuses("activate_item", arguments(text, "copy_text", std::string("a\0b", 3)),
                "临时文字无效或超过 1 MiB"),
        refuses("activate_item", arguments(text, "paste_plain", std::string(1'048'577, 'd')),
                "临时文字无效或超过 1 MiB"),
        refuses("activate_item", arguments(item_id(4), "copy"), "无法读取图片"),
    });
    EXPECT_EQ(board().writes().size(), writes);
    // Nor did a refusal leave a record behind.
    EXPECT_FALSE(own_write());

    // The stored formats cannot be read (a view without their data hides the table).
    sql("CREATE TEMP VIEW item_formats AS SELECT NULL AS item_id, NULL AS name WHERE 0");
    // "copy" without a draft means the whole item, which is what makes the command read the
    // formats.
    EXPECT_EQ(error_of(activate(text, "copy")), "无法读取内容格式");
    // Plain text needs no stored format.
    EXPECT_EQ(json_of(activate(text, "paste_plain")), json_text("已发送粘贴请求"));
    // SQLite looks in the temp schema first, so the view hid the real table; dropping it brings
    // the table back.
    sql("DROP VIEW temp.item_formats");
}

TEST_F(ActivateItemTest, WhatEachActionWrites) {
    const std::string text = item_id(1), image = item_id(2);
    // One call and the exact clipboard afterwards: every format is compared, so one too many fails
    // as surely as one missing.
    struct Case {
        std::string id;
        std::string_view action;
        std::optional<std::string> draft;
        FormatContents written;
        std::string_view answer;
    };
    // The text is not a stored format here; it is added from the item, next to the two stored
    // ones.
    const FormatContents whole_text{{"CF_UNICODETEXT", text_block("hello")},
                                    {"HTML Format", bytes_of("<b>hello</b>")},
                                    {"Rich Text Format", bytes_of("{\\rtf1 hello}")}};
    // "hello" equals the item's text and keeps the formats under "copy", but loses them under
    // "copy_text"; "hell" differs and goes out as plain text. The last draft has exactly the
    // largest size allowed, one byte less than the one refused above.
    const Case cases[] = {
        {text, "copy", {}, whole_text, "已复制"},
        {text, "copy", "hello", whole_text, "已复制"},
        {text, "copy", "hell", {{"CF_UNICODETEXT", text_block("hell")}}, "已复制"},
        {text, "paste", {}, whole_text, "已发送粘贴请求"},
        {text, "copy_text", "hello", {{"CF_UNICODETEXT", text_block("hello")}}, "已复制"},
        {text, "paste_plain", {}, {{"CF_UNICODETEXT", text_block("hello")}}, "已发送粘贴请求"},
        {text, "paste_plain", "ell", {{"CF_UNICODETEXT", text_block("ell")}}, "已发送粘贴请求"},
        {image, "copy_text", "words", {{"CF_UNICODETEXT", text_block("words")}}, "已复制"},
        {text,
         "copy",
         std::string(1'048'576, 'd'),
         {{"CF_UNICODETEXT", text_block(std::string(1'048'576, 'd'))}},
         "已复制"},
    };
    for (const Case& c : cases) {
        // Only the first ten bytes of the draft, or a failure would print the whole mebibyte.
        SCOPED_TRACE(std::string(c.action) + " " + c.draft.value_or("(no draft)").substr(0, 10));
        // Taken anew for each case, since the earlier pastes in the list may have changed the
        // panel.
        const std::size_t panel_changes = shell().main_window()->changes().size();
        EXPECT_EQ(json_of(activate(c.id, c.action, c.draft)), json_text(c.answer));
        EXPECT_EQ(board().contents(), c.written);
        // The write is recorded as the program's own, so the capture worker leaves it out.
        EXPECT_EQ(own_write(), board().sequence_number());
        // A plain copy must leave the panel as it was; a paste that was sent schedules its hiding,
        // so it is left out here.
        if (!c.action.starts_with("paste")) {
            EXPECT_EQ(shell().main_window()->changes().size(), panel_changes);
        }
    }

    // An image goes out as its picture, with its stored "HTML Format", and no text.
    EXPECT_EQ(json_of(activate(image, "copy")), json_text("已复制"));
    // The picture goes out in three forms, the stored format last, and there is no CF_UNICODETEXT
    // among them.
    EXPECT_EQ(last_written_names(), (std::vector<std::string>{"PNG", "CF_DIBV5", "CF_DIB", "HTML Format"}));
    // Byte for byte the stored file, not encoded again.
    EXPECT_EQ(board().contents().at("PNG"), png);
}

TEST_F(ActivateItemTest, ABusyClipboardKeepsTheEarlierOwnWrite) {
    ASSERT_EQ(json_of(activate(item_id(1), "copy")), json_text("已复制"));
    // The record of a write that succeeded, to be compared once the next one has failed.
    const auto earlier = own_write();
    ASSERT_TRUE(earlier);
    board().hold_open(5);
    // The draft is valid and differs from the item, so the busy clipboard is the one reason left
    // for the refusal, and a write that got through would have changed the record.
    EXPECT_EQ(error_of(activate(item_id(1), "paste", "other")), "写入系统剪贴板失败，请重试");
    EXPECT_EQ(own_write(), earlier);
    // The command ended at the write, so the paste job never ran and no key was sent.
    EXPECT_EQ(windows().send_calls(), 0u);
}

TEST_F(ActivateItemTest, ASentPasteHidesThePanelLater) {
    // The panel lost the focus to the editor, as the paste's activation does.
    shell().main_window()->set_state(true, false, false);
    EXPECT_EQ(json_of(activate(item_id(1), "paste")), json_text("已发送粘贴请求"));
    // One paste is four key strokes.
    EXPECT_EQ(windows().sent_keys().size(), 4u);
    EXPECT_EQ(windows().foreground_window(), editor);
    // The answer does not wait for the hiding, which is only scheduled, so the shell is pumped
    // until it has happened.
    EXPECT_TRUE(shell().pump_until([&] { return shell().count("panel_hidden") == 1; }));
    EXPECT_FALSE(shell().main_window()->visible());
}

TEST_F(ActivateItemTest, AFailedPasteShowsThePanelAgainAndAnswersTheReason) {
    // `arrange` breaks one thing before the call and `mend` puts it right again, since all cases
    // share one world and run in sequence.
    struct Case {
        std::string id;
        std::function<void()> arrange;
        std::string_view reason;
        std::size_t send_calls;
        WindowId front;  // in front afterwards
        std::function<void()> mend;
    };
    // The first, second and fifth cases fail before the editor is brought forward and the panel
    // stays in front; in the two others the editor was already in front when the paste gave up.
    // The strokes that were accepted only in part cost a second call to the window system, hence
    // 2.
    const Case cases[] = {
        {"editor closed", [&] { windows().close_window(editor); }, clipboard::paste_text::target_gone, 0,
         panel_window, [&] { windows().add_window(editor, editor_process); }},
        {"taken over at once",
         [&] {
             board().copy_after_next_write({{"CF_UNICODETEXT", text_block("x")}}, 555);
         },
         clipboard::paste_text::clipboard_changed, 0, panel_window, [] {}},
        {"Ctrl held throughout", [&] { windows().hold_key(Key::control); },
         clipboard::paste_text::state_changed, 0, editor, [&] { windows().release_key(Key::control); }},
        {"2 of 4 strokes accepted", [&] { windows().limit_accepted_keys(2); },
         clipboard::paste_text::input_refused, 2, editor,
         [&] { windows().limit_accepted_keys(std::nullopt); }},
        {"the panel cannot be shown",
         [&] {
             windows().close_window(editor);
             shell().failures().fail("window.show");
         },
         clipboard::paste_text::target_gone, 0, panel_window,
         [&] {
             windows().add_window(editor, editor_process);
             shell().failures().clear("window.show");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Some cases leave the editor in front, so each begins by giving the focus back to the
        // panel.
        windows().focus(panel_window);
        // These counters run on through the whole test; each case is judged by the difference.
        const std::size_t shown = shell().count("panel_shown");
        const std::size_t calls = windows().send_calls();
        const std::size_t writes = board().writes().size();
        c.arrange();
        // A success answer in every case, even the one where the panel cannot be shown: the text
        // tells why nothing was pasted, not what became of the panel.
        EXPECT_EQ(json_of(activate(item_id(1), "paste")), json_text("未自动粘贴：" + std::string(c.reason)));
        EXPECT_EQ(windows().send_calls() - calls, c.send_calls);
        // Exactly one write each time: the paste fails after the item is on the clipboard, and
        // nothing is written twice.
        EXPECT_EQ(board().writes().size(), writes + 1);
        const bool show_fails = c.id == "the panel cannot be shown";
        // The panel is shown once more per failed paste, except where showing it is what fails.
        EXPECT_EQ(shell().count("panel_shown"), shown + (show_fails ? 0 : 1));
        EXPECT_EQ(windows().foreground_window(), c.front);
        // The write's outcome is recorded even when it is not the program's own any more.
        EXPECT_EQ(own_write(),
                  c.id == "taken over at once" ? std::nullopt : std::optional(board().sequence_number()));
        // Reopens the editor, releases the key or lifts the limit, or the next case would fail for
        // this one's reason.
        c.mend();
    }
}

TEST_F(ActivateItemTest, OfTwoQuickPastesTheFirstFindsTheClipboardChanged) {
    TaskGate gate;
    gate.hold(desk.app());  // one task worker left, so the tasks below run one at a time
    // The first write stops while opening the clipboard, which leaves time to queue the second
    // command behind it.
    board().block_opens(true);
    auto first = shell().call_async("activate_item", arguments(item_id(1), "paste"));
    ASSERT_TRUE(board().wait_for_blocked_opens(1));  // the first write is under way
    // Its own draft makes the two writes distinguishable at the end.
    auto second = shell().call_async("activate_item", arguments(item_id(1), "paste", "second"));
    gate.hold(desk.app());  // the second task has handed its write to the pool: no task runs now
    // Counted while the clipboard is still blocked, so both writes are yet to come.
    const std::size_t writes = board().writes().size();
    board().block_opens(false);
    // Both writes finish while no task can go on to its paste, so the clipboard already holds the
    // second text when the first paste looks at it.
    ASSERT_TRUE(shell().pump_until([&] { return board().writes().size() == writes + 2; }));
    // The tasks resume now; the first finds a sequence number newer than its own write's and gives
    // up, the second finds its own.
    gate.open();

    ASSERT_TRUE(shell().pump_until([&] { return shell().answered(first) && shell().answered(second); }));
    EXPECT_EQ(json_of(*first), json_text("未自动粘贴：剪贴板已变化，请重新选择记录后粘贴"));
    EXPECT_EQ(json_of(*second), json_text("已发送粘贴请求"));
    EXPECT_EQ(board().contents().at("CF_UNICODETEXT"), text_block("second"));
    // Only the second paste typed anything, so the text did not go into the editor twice.
    EXPECT_EQ(windows().send_calls(), 1u);
}

}  // namespace
}  // namespace quorvel::desktop::commands
