// Write-back and paste on a real X desktop: an activated item is typed into the window that had the
// focus before the panel (a bare X window, a GTK entry, a terminal), other programs paste what the
// program wrote, and a clipboard manager that takes the write over changes nothing.
#include <sstream>

#include "images/captured_image.hpp"
#include "images/image_codec.hpp"
#include "platform/linux/testing/clipboard_session.hpp"
#include "platform/linux/testing/paste_target_window.hpp"
#include "platform/linux/x11/html_format.hpp"
#include "platform/linux/x11/testing/clipboard_manager.hpp"
#include "quorvel/store/capture.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

constexpr std::string_view copied_answer = "\"已复制\"";
constexpr std::string_view pasted_answer = "\"已发送粘贴请求\"";

class PasteSessionTest : public ClipboardSessionTest {
  protected:
    // Stores an item as a capture would have, and returns its id.
    std::string store(ClipboardItem item) {
        auto runtime = program().app().state()->runtime->lock();
        EXPECT_TRUE((*runtime)->store.use([&](HistoryStore& s) { return capture_local_item(s, item); }));
        return item.id;
    }

    std::string activate(const std::string& id, std::string_view action) {
        return program().invoke("activate_item",
                                R"({"id": )" + json_text(id) + R"(, "action": )" + json_text(action) + "}");
    }

    // Opens the panel as the shortcut does, so the window in front becomes the paste target.
    void open_panel() {
        ASSERT_TRUE(program().app().platform().shell.post_to_main(
            [&] { (void)desktop::on_second_instance(program().app(), {"quorvel"}, "/"); }));
        ASSERT_TRUE(program().pump_until(
            [&] { return gtk_widget_get_visible(GTK_WIDGET(program().panel().gtk_window())) == TRUE; }));
    }

    // Pastes the item into the target, which has the focus before the panel opens. A paste that
    // could not be made (the window manager slower than the paste's waits on a loaded machine)
    // types nothing and is tried again.
    template <class Target>
    std::string paste_into(Target& target, const std::string& id, std::string_view action = "paste") {
        std::string answer;
        for (int attempt = 0; attempt < 3 && answer != pasted_answer; ++attempt) {
            (void)x11::testing::run_program(
                {"xdotool", "windowactivate", "--sync", std::to_string(target.window())}, {}, 10s);
            EXPECT_TRUE(
                program().pump_until([&] { return active_window(session().x()) == target.window(); }));
            open_panel();
            answer = activate(id, action);
            if (answer != pasted_answer) std::cout << "paste not made (" << answer << "); trying again\n";
        }
        return answer;
    }

    template <class Target>
    void start_target(Target& target) {
        ASSERT_TRUE(program().pump_until([&] { return target.window() != 0; }))
            << "the paste target did not start";
        ASSERT_TRUE(program().pump_until([&] { return active_window(session().x()) == target.window(); }));
    }
};

// Windows that are no terminals get Ctrl+V: a bare X window and a GTK entry, which pastes as GTK does.
TEST_F(PasteSessionTest, PasteTypesTheItemIntoTheWindowFocusedBeforeThePanel) {
    PasteTarget target(session());
    start_target(target);
    copy_with_xclip("typed by Ctrl+V ✓");
    auto item = wait_for_item("typed by Ctrl+V ✓");
    ASSERT_TRUE(item);

    EXPECT_EQ(paste_into(target, item->id), pasted_answer);
    ASSERT_TRUE(program().pump_until([&] { return !target.pasted().empty(); }));
    EXPECT_EQ(target.pasted(), std::vector<std::string>{"pasted: typed by Ctrl+V ✓"});

    GtkEntryTarget entry(session());
    start_target(entry);
    EXPECT_EQ(paste_into(entry, item->id), pasted_answer);
    EXPECT_TRUE(program().pump_until([&] { return entry.text() == "typed by Ctrl+V ✓"; })) << entry.text();
    EXPECT_EQ(items().size(), 1u) << "our own writes are no new captures";
}

// A terminal takes Ctrl+V as a control character (0x16) for the program inside; the paste must
// bring the text itself, also as plain text.
TEST_F(PasteSessionTest, PasteAndPlainPasteReachATerminalAsTheText) {
    TerminalTarget terminal(session());
    start_target(terminal);
    const std::string first = "echo 'pasted into xterm' ✓";
    const std::string second = "second line";
    copy_with_xclip(first);
    auto item = wait_for_item(first);
    ASSERT_TRUE(item);
    const std::string plain_id = store(new_text_item(second, "xclip", "xclip", "这台电脑"));

    EXPECT_EQ(paste_into(terminal, item->id), pasted_answer);
    EXPECT_TRUE(program().pump_until([&] { return terminal.received() == first; })) << terminal.received();
    EXPECT_EQ(paste_into(terminal, plain_id, "paste_plain"), pasted_answer);
    EXPECT_TRUE(program().pump_until([&] { return terminal.received() == first + second; }))
        << terminal.received();
    EXPECT_EQ(terminal.received().find('\x16'), std::string::npos);
    EXPECT_EQ(items().size(), 2u) << "our own writes are no new captures";
}

TEST_F(PasteSessionTest, OtherProgramsPasteWhatWeWroteAsTextHtmlAndPng) {
    const std::string text_id = store(new_text_item("plain words ✓", "xclip", "xclip", "这台电脑"));
    ClipboardItem rich = new_text_item("bold words", "xclip", "xclip", "这台电脑");
    const std::string block = x11::build_html_format("<b>bold</b> words");
    const std::string html_id =
        store(with_rich_formats(rich, {{"HTML Format", Bytes(block.begin(), block.end())}}));
    const Bytes png = test_picture_png(640, 360);
    auto captured = decode_dib(png, false);
    ASSERT_TRUE(captured) << captured.error().message;
    const std::string image_id = store(new_image_item(std::move(*captured), "xclip", "xclip", "这台电脑"));

    ASSERT_EQ(activate(text_id, "copy"), copied_answer);
    EXPECT_EQ(paste_with_xclip("UTF8_STRING"), "plain words ✓");
    EXPECT_EQ(paste_with_xclip("text/plain"), "plain words ✓");

    ASSERT_EQ(activate(html_id, "copy"), copied_answer);
    EXPECT_EQ(paste_with_xclip("text/html"), "<b>bold</b> words");
    EXPECT_EQ(paste_with_xclip("UTF8_STRING"), "bold words");

    ASSERT_EQ(activate(image_id, "copy"), copied_answer);
    const std::string targets = offered_targets();
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
    const std::string pasted = paste_with_xclip("image/png");
    auto pixels = decode_image_limited(as_bytes(pasted), ImageFormat::png);
    ASSERT_TRUE(pixels) << pixels.error().message;
    EXPECT_EQ(*pixels, decode_image_limited(png, ImageFormat::png).value());

    EXPECT_EQ(items().size(), 3u) << "our own writes are no new captures";
}

TEST_F(PasteSessionTest, AClipboardManagerTakingOurWriteOverIsNeitherACaptureNorAChange) {
    PasteTarget target(session());
    start_target(target);
    copy_with_xclip("kept by the manager");
    auto item = wait_for_item("kept by the manager");
    ASSERT_TRUE(item);

    auto manager = x11::testing::ClipboardManager::start(session().display());
    ASSERT_TRUE(manager);
    ASSERT_EQ(activate(item->id, "copy"), copied_answer);
    ASSERT_TRUE(manager->wait_for_takeovers(1, 60s));
    // Changes are handled in order, so once a later copy is recorded the takeover was handled too.
    copy_with_xclip("copied later");
    ASSERT_TRUE(wait_for_item("copied later"));
    auto again = item_with_text("kept by the manager");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->captured_at, item->captured_at) << "the takeover was recorded as a copy";
    EXPECT_EQ(again->source, "xclip");
    EXPECT_EQ(items().size(), 2u);

    // The paste's write is taken over too, and the paste goes ahead: the clipboard did not change.
    EXPECT_EQ(paste_into(target, item->id), pasted_answer);
    ASSERT_TRUE(program().pump_until([&] { return !target.pasted().empty(); }));
    EXPECT_EQ(target.pasted(), std::vector<std::string>{"pasted: kept by the manager"});
    EXPECT_TRUE(manager->wait_for_takeovers(3, 60s)) << "the manager took the paste's write over";
    EXPECT_EQ(capture_status().state, "recording");
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
