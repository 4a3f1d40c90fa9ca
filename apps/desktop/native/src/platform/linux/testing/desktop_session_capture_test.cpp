// Capture on a real X desktop: copies made by other programs are recorded with their source and
// formats, secrets and oversized texts are not, and owners that misbehave give their error and
// leave nothing behind.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "images/image_codec.hpp"
#include "platform/linux/testing/clipboard_session.hpp"
#include "platform/linux/x11/testing/scripted_owner.hpp"
#include "platform/linux/x11_system_clipboard.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

using x11::testing::Misbehaviour;
using x11::testing::ScriptedOwner;

constexpr std::string_view too_large_text = "剪贴板内容超过大小限制，未保存这次复制";

bool has_name(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(ClipboardSessionTest, CopiesOfOtherProgramsAreRecordedWithTheirSourceAndFormats) {
    // Plain text, attributed to the program that copied it.
    copy_with_xclip("会议纪要：周三下午三点 ✓");
    auto text = wait_for_item("会议纪要：周三下午三点 ✓");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->source, "xclip");
    EXPECT_EQ(text->source_id, "xclip");
    EXPECT_EQ(text->kind, "text");
    EXPECT_TRUE(text->rich_formats.empty());

    // HTML alone: the text is extracted, the markup kept as "HTML Format" with its header.
    copy_with_xclip("<p>Release <b>notes</b> for 1.2</p>", "text/html");
    auto html = wait_for_item("Release **notes** for 1.2");
    ASSERT_TRUE(html) << "items: " << items().size();
    EXPECT_EQ(html->rich_formats, std::vector<std::string>{"HTML Format"});
    const Bytes block = formats_of(html->id).at("HTML Format");
    const std::string header(block.begin(), block.end());
    EXPECT_TRUE(header.starts_with("Version:")) << header;
    EXPECT_NE(header.find("StartFragment:"), std::string::npos) << header;
    EXPECT_NE(header.find("<!--StartFragment--><p>Release <b>notes</b>"), std::string::npos) << header;

    // A password manager's copy carries the hint: it is never read, let alone recorded.
    {
        ScriptedOwner secret(session().display(), Misbehaviour::none, "hunter2-correct-horse",
                             {{"x-kde-passwordManagerHint", "secret"}});
        ASSERT_TRUE(program().pump_until([&] {
            return has_name(secret.requested(), "x-kde-passwordManagerHint");
        })) << "the hint was never asked for";
        copy_with_xclip("after the secret");
        ASSERT_TRUE(wait_for_item("after the secret"));
        EXPECT_FALSE(has_name(secret.requested(), "UTF8_STRING")) << "the secret text was read";
    }
    EXPECT_FALSE(item_with_text("hunter2-correct-horse"));

    // A picture as image/png: stored with its size and a 320 × 180 thumbnail.
    auto png = write_file("picture.png", test_picture_png(640, 360));
    Child picture =
        Child::start({"xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", png.string()});
    std::optional<ClipboardItem> image;
    ASSERT_TRUE(program().pump_until([&] {
        for (ClipboardItem& item : items()) {
            if (item.kind == "image") image = std::move(item);
        }
        return image.has_value();
    }));
    EXPECT_EQ(image->source, "xclip");
    ASSERT_TRUE(image->image);
    EXPECT_EQ(image->image->width, 640u);
    EXPECT_EQ(image->image->height, 360u);
    auto thumbnail = decode_image_limited(image_of(image->id, true), ImageFormat::png);
    ASSERT_TRUE(thumbnail) << thumbnail.error().message;
    EXPECT_EQ(thumbnail->width, 320u);
    EXPECT_EQ(thumbnail->height, 180u);
    EXPECT_EQ(items().size(), 4u);
    EXPECT_EQ(capture_status().state, "recording");

    // The panel lists them.
    ASSERT_TRUE(program().app().platform().shell.post_to_main(
        [&] { (void)desktop::on_second_instance(program().app(), {"quorvel"}, "/"); }));
    ASSERT_TRUE(program().pump_until([&] {
        return program().page(
                   "return document.body.innerText.includes('会议纪要') && "
                   "document.body.innerText.includes('640');") == "true";
    })) << program().page("return document.body.innerText;");
    EXPECT_TRUE(program().wait_until_painted());
    auto shot = save_screenshot("panel-with-copies");
    ASSERT_FALSE(shot.empty());
    std::cout << "screenshot: " << shot << '\n';
}

// Whether a thread of this process has this name (as the system keeps it: 15 bytes at most).
bool thread_named(std::string_view name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Unlike the real program, the one in this process ends, and its capture worker may be in the
// middle of a read then: the worker finishes that read and ends on a platform that outlives it.
TEST_F(DesktopSessionTest, AProgramThatEndsMidReadLetsItsCaptureWorkerFinish) {
    auto program = std::make_unique<InProcessProgram>(std::vector<std::string>{"quorvel", "--background"});
    ASSERT_TRUE(program->running());
    ASSERT_TRUE(wait_until([] { return thread_named("clipboard-captu"); }, 60s));
    // An owner that never hands its picture over holds the worker in its read for a while; a
    // picture that cannot be read makes it go on to the next format.
    ScriptedOwner silent(session().display(), Misbehaviour::silent, {}, {}, 0, "image/png");
    ASSERT_TRUE(program->pump_until([&] { return has_name(silent.requested(), "image/png"); }))
        << "the worker never asked for the picture";
    program.reset();
    EXPECT_TRUE(wait_until([] { return !thread_named("clipboard-captu"); }, 60s)) << "the worker never ended";
}

TEST_F(ClipboardSessionTest, TextsOverTheLimitsAreRefusedWithTheirTextsWhileThePageAnswers) {
    struct Case {
        std::string_view id;
        std::string text;
        std::string_view refusal;
    };
    std::string wide;
    for (int i = 0; i < 400'000; ++i) wide += "字";  // 1.2 MB of UTF-8, 800 kB as UTF-16
    const Case cases[] = {
        {"over the clipboard block's size", std::string(1'500'000, 'a'), too_large_text},
        {"over 1 MiB of text", wide, "文字超过 1 MiB 限制"},
    };
    for (const Case& c : cases) {
        copy_with_xclip(c.text);
        EXPECT_TRUE(wait_for_status(std::string(c.refusal)))
            << c.id << ": " << capture_status().last_error.value_or("none");
        EXPECT_EQ(program().invoke("query_history", R"({"query": {"text": ""}})").substr(0, 8), R"({"items")")
            << c.id;
    }
    EXPECT_TRUE(items().empty());

    copy_with_xclip("small again");
    EXPECT_TRUE(wait_for_item("small again"));
    EXPECT_TRUE(wait_for_status(std::nullopt));
}

TEST_F(ClipboardSessionTest, OwnersThatMisbehaveGiveTheirErrorAndLaterCopiesAreRecordedAgain) {
    struct Case {
        std::string_view id;
        Misbehaviour how;
        std::string_view error;
    };
    const Case cases[] = {
        {"never answers", Misbehaviour::silent, x11_read_text::no_answer},
        {"answers garbage", Misbehaviour::garbage_text, x11_read_text::invalid_text},
        {"answers in the wrong form", Misbehaviour::sixteen_bit, x11_read_text::malformed},
        {"endless INCR", Misbehaviour::incr_flood, too_large_text},
        {"INCR that trickles on", Misbehaviour::incr_trickle, x11_read_text::too_slow},
        {"INCR that stops", Misbehaviour::incr_silent, x11_read_text::stalled},
    };
    int round = 0;
    for (const Case& c : cases) {
        {
            ScriptedOwner owner(session().display(), c.how, "hostile " + std::string(c.id));
            // The program answers while the owner holds its reader up.
            EXPECT_EQ(program().invoke("get_shortcut_options").substr(0, 16), R"(["Ctrl+Shift+V",)") << c.id;
            EXPECT_TRUE(wait_for_status(std::string(c.error)))
                << c.id << ": " << capture_status().last_error.value_or("none");
        }
        const std::string after = "copied after " + std::to_string(++round);
        copy_with_xclip(after);
        EXPECT_TRUE(wait_for_item(after)) << c.id;
        EXPECT_TRUE(wait_for_status(std::nullopt)) << c.id;
    }
    const auto recorded = items();
    EXPECT_EQ(recorded.size(), std::size(cases));
    for (const ClipboardItem& item : recorded)
        EXPECT_TRUE(item.text.starts_with("copied after ")) << item.text;
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
