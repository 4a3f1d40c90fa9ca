// The panel's look on a real desktop, with the pointer as a person moves it: copies of another
// program in the list, the hover card over a text row and over an image row (its thumbnail read
// through the bridge as bytes), the item detail grown out of the card with the full picture, and
// the image viewer opened by a double-click and zoomed by the wheel. Screenshots of each.
#include <gtk/gtk.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/linux/testing/clipboard_session.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

using nlohmann::json;

void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    (void)x11::testing::run_program(arguments, {}, 10s);
}

class PreviewSessionTest : public ClipboardSessionTest {
  protected:
    // The panel's top-left corner on the screen.
    std::pair<int, int> panel_origin() {
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(program().panel().gtk_window())), &x, &y);
        return {x, y};
    }

    // Moves the pointer onto the row whose title holds `text`, into the gap between its star and
    // its device marker: a card beside the row never lies there, and nothing there has a tooltip.
    // False when no such row is shown.
    bool point_at_row(const std::string& text) {
        json spot =
            json::parse(program().page("const row = [...document.querySelectorAll('.list .rows .row')]"
                                       "  .find((r) => r.querySelector('.title').textContent.includes(" +
                                       json_text(text) +
                                       "));"
                                       "if (!row) return null;"
                                       "const star = row.querySelector('.star').getBoundingClientRect();"
                                       "const box = row.getBoundingClientRect();"
                                       "return {x: star.right + 5, y: box.top + box.height / 2};"),
                        nullptr, false);
        if (!spot.is_object()) return false;
        auto [x, y] = panel_origin();
        const int at_x = x + static_cast<int>(spot["x"].get<double>());
        const int at_y = y + static_cast<int>(spot["y"].get<double>());
        // Two steps, so the page sees the pointer arrive over the row.
        xdotool({"mousemove", std::to_string(at_x - 30), std::to_string(at_y)});
        xdotool({"mousemove", std::to_string(at_x), std::to_string(at_y)});
        return true;
    }

    // What the shown hover card holds: its heading, its text or picture, where it stands.
    json card() {
        return json::parse(program().page(R"(
            const card = document.querySelector('.hover-card:not(.motion-ghost)');
            if (!card || card.getAnimations({subtree: true}).length > 0) return null;
            const image = card.querySelector('img');
            return {
              heading: card.querySelector('.preview-head span').textContent,
              text: card.querySelector('.preview-text')?.value ?? null,
              picture: image && image.complete ? image.naturalWidth + ' × ' + image.naturalHeight : null,
              placeholder: card.querySelector('.image-placeholder')?.textContent ?? null,
              placement: card.dataset.placement,
              entering: card.style.opacity !== '' || card.style.transform !== '',
            };)"),
                           nullptr, false);
    }

    // Runs the program until the card shows these members (and its entrance has ended).
    bool card_shows(const json& expected) {
        json last;
        bool shown = program().pump_until(
            [&] {
                last = card();
                if (!last.is_object() || last.value("entering", true)) return false;
                for (const auto& [key, value] : expected.items()) {
                    if (last.value(key, json()) != value) return false;
                }
                return true;
            },
            60s);
        if (!shown) ADD_FAILURE() << "the card shows " << last.dump() << ", not " << expected.dump();
        return shown;
    }

    void screenshot(const std::string& name) {
        EXPECT_TRUE(program().wait_until_painted());
        auto shot = save_screenshot(name);
        ASSERT_FALSE(shot.empty());
        std::cout << "screenshot: " << shot << '\n';
    }
};

TEST_F(PreviewSessionTest, HoverCardsTheDetailFromTheCardAndTheImageViewer) {
    const std::string notes = "会议纪要：周三下午三点在 3 号会议室讨论发布计划\n请提前准备演示材料";
    copy_with_xclip(notes);
    ASSERT_TRUE(wait_for_item(notes));
    auto png = write_file("picture.png", test_picture_png(640, 360));
    Child picture =
        Child::start({"xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", png.string()});
    ASSERT_TRUE(program().pump_until([&] {
        for (const ClipboardItem& item : items()) {
            if (item.kind == "image") return true;
        }
        return false;
    }));
    copy_with_xclip("https://example.com/quorvel/releases");
    ASSERT_TRUE(wait_for_item("https://example.com/quorvel/releases"));

    xdotool({"mousemove", "0", "0"});
    ASSERT_TRUE(program().app().platform().shell.post_to_main(
        [&] { (void)desktop::on_second_instance(program().app(), {"quorvel"}, "/"); }));
    ASSERT_TRUE(program().pump_until([&] {
        return program().page(
                   "return document.querySelectorAll('.list .rows .row').length === 3 && "
                   "document.querySelector('.list').getAttribute('aria-busy') === 'false';") == "true";
    })) << program().page("return document.body.innerText;");
    // The motion scripts are there, on the animation library.
    EXPECT_EQ(program().page("return [document.documentElement.className, "
                             "document.documentElement.dataset.motionMode, typeof clipPreviewPosition];"),
              R"(["gsap-motion","full","function"])");
    screenshot("panel-new-look");

    // The rows, newest first: the link, the picture, the notes. The notes' card opens above it
    // (the row sits low in the panel) with the whole text as "get_item" gives it.
    ASSERT_TRUE(point_at_row("会议纪要"));
    ASSERT_TRUE(card_shows({{"heading", "内容预览"}, {"text", notes}, {"placement", "above"}}));
    screenshot("panel-hover-text");

    // The picture's card: its thumbnail (320 × 180 for a 640 × 360 copy) read through the bridge.
    ASSERT_TRUE(point_at_row("图片 · 640 × 360"));
    ASSERT_TRUE(card_shows({{"heading", "图片预览"}, {"picture", "320 × 180"}}));
    screenshot("panel-hover-image");

    // From the card, 展开详情 opens the item's detail: the pointer goes straight onto the card,
    // which stays open, and clicks.
    json expand = json::parse(program().page(R"(
        const button = [...document.querySelectorAll('.hover-card:not(.motion-ghost) button')]
          .find((b) => b.textContent === '展开详情');
        return button ? button.getBoundingClientRect().toJSON() : null;)"),
                              nullptr, false);
    ASSERT_TRUE(expand.is_object());
    auto [x, y] = panel_origin();
    xdotool({"mousemove", std::to_string(x + static_cast<int>(expand["left"].get<double>()) + 8),
             std::to_string(y + static_cast<int>(expand["top"].get<double>()) + 6), "click", "1"});
    ASSERT_TRUE(program().pump_until([&] {
        return program().page(
                   "const dialog = document.querySelector('dialog[open]');"
                   "return !!dialog && dialog.querySelector('#modal-title')?.textContent === '内容详情' &&"
                   "  !document.querySelector('.detail-morph') && "
                   "!!dialog.querySelector('img')?.complete;") == "true";
    })) << program().page("return document.body.innerText;");
    screenshot("panel-detail-from-card");

    // The detail holds the full picture (640 × 360 through the bridge), its size and its actions.
    json detail = json::parse(program().page(R"(
        const dialog = document.querySelector('dialog[open]');
        const image = dialog.querySelector('.image-content img');
        return {
          picture: image.naturalWidth + ' × ' + image.naturalHeight,
          size: dialog.querySelector('.detail-size').textContent,
          buttons: [...dialog.querySelectorAll('.modal-actions button')].map((b) => b.textContent),
        };)"),
                              nullptr, false);
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["picture"], "640 × 360");
    EXPECT_TRUE(detail["size"].get<std::string>().starts_with("640 × 360 px · ")) << detail.dump();
    EXPECT_EQ(detail["buttons"].size(), 4U) << detail.dump();
    EXPECT_EQ(detail["buttons"][0], "删除");
    EXPECT_EQ(detail["buttons"][1], "复制图片");
    EXPECT_EQ(detail["buttons"][3], "粘贴图片");

    // A double-click on the picture opens the viewer over the whole detail.
    auto centre_of = [&](const std::string& selector) {
        json box =
            json::parse(program().page("const element = document.querySelector(" + json_text(selector) +
                                       ");"
                                       "return element ? element.getBoundingClientRect().toJSON() : null;"),
                        nullptr, false);
        EXPECT_TRUE(box.is_object()) << selector;
        if (!box.is_object()) return std::pair{0, 0};
        return std::pair{x + static_cast<int>(box["left"].get<double>() + box["width"].get<double>() / 2),
                         y + static_cast<int>(box["top"].get<double>() + box["height"].get<double>() / 2)};
    };
    // The two clicks are a double-click only within the double-click time, and a loaded machine may
    // hold xdotool between them for longer than the usual 400 ms: a patient user's setting, and a
    // new double-click only when nothing came of the last one for a long while.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 3000, nullptr);
    auto [picture_x, picture_y] = centre_of("dialog[open] .image-content");
    auto viewer_shows = [&](const std::string& zoom, std::chrono::milliseconds limit = 60s) {
        return program().pump_until(
            [&] {
                return program().page(
                           "const viewer = document.querySelector('dialog[open] > .image-viewer');"
                           "const image = viewer?.querySelector('.viewer-canvas img');"
                           "return !!image && image.complete && image.naturalWidth === 640 && " +
                           zoom + ";") == "true";
            },
            limit);
    };
    for (int attempt = 0; attempt < 4 && !viewer_shows("true", attempt == 0 ? 0s : 20s); ++attempt) {
        xdotool({"mousemove", std::to_string(picture_x), std::to_string(picture_y), "click", "--repeat", "2",
                 "--delay", "60", "1"});
    }
    ASSERT_TRUE(viewer_shows("viewer.querySelector('.viewer-zoom').textContent === '100%'"))
        << program().page("return document.body.innerText;");
    EXPECT_EQ(program().page("return document.activeElement.getAttribute('aria-label');"),
              R"("关闭图片查看")");
    screenshot("panel-image-viewer");

    // The wheel over the picture zooms in around the pointer.
    auto [viewport_x, viewport_y] = centre_of("dialog[open] .viewer-viewport");
    xdotool({"mousemove", std::to_string(viewport_x), std::to_string(viewport_y)});
    xdotool({"click", "--repeat", "6", "--delay", "60", "4"});
    ASSERT_TRUE(viewer_shows("parseInt(viewer.querySelector('.viewer-zoom').textContent) > 150"))
        << program().page("return document.querySelector('.viewer-zoom')?.textContent;");
    screenshot("panel-image-viewer-zoomed");

    // Escape closes the viewer only: the detail stays, the focus back on the picture.
    xdotool({"key", "Escape"});
    ASSERT_TRUE(program().pump_until([&] {
        return program().page(
                   "return !document.querySelector('.image-viewer') && "
                   "!!document.querySelector('dialog[open]') && "
                   "document.activeElement?.classList.contains('image-zoomable');") == "true";
    })) << program().page("return document.body.innerText;");
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
