// Text in copied pictures on a real desktop: a picture of English and Chinese lines that another
// program copies is recognised in the background by Tesseract, and the history finds it by a word
// in it, in the store's search and in the panel.
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/linux/testing/clipboard_session.hpp"
#include "platform/linux/testing/text_picture.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

using json = nlohmann::json;

// The ids of the items a search of the history finds, as the page asks for them.
std::vector<std::string> found_by(InProcessProgram& program, const std::string& text) {
    const json page = json::parse(
        program.invoke("query_history", R"({"query":{"text":)" + json_text(text) + "}}"), nullptr, false);
    std::vector<std::string> ids;
    if (!page.is_object()) return ids;
    for (const json& item : page["items"]) ids.push_back(item["id"].get<std::string>());
    return ids;
}

class PictureSessionTest : public ClipboardSessionTest {
  protected:
    // Another program holds the picture on the clipboard while the returned child lives.
    Child copy_picture(const std::string& name, const Bytes& picture) {
        auto png = write_file(name, picture);
        return Child::start(
            {"xclip", "-selection", "clipboard", "-quiet", "-t", "image/png", "-i", png.string()});
    }
    std::optional<ClipboardItem> wait_for_image() {
        std::optional<ClipboardItem> image;
        (void)program().pump_until([&] {
            for (ClipboardItem& item : items())
                if (item.kind == "image") image = std::move(item);
            return image.has_value();
        });
        return image;
    }
};

TEST_F(PictureSessionTest, ACopiedPictureOfTextIsFoundByTheWordsInIt) {
    // A user who reads Chinese first: the engine reads the picture with the Chinese data, which
    // knows Latin letters too. (Set before anything is recognised; this test has its own process.)
    setenv("LANGUAGE", "zh_CN:en", 1);
    const Bytes picture = render_text_png({.width = 900,
                                           .height = 220,
                                           .text = "Invoice 4417 is due on Friday\n剪贴板历史记录已经同步",
                                           .pixel_size = 30});
    Child copy = copy_picture("invoice.png", picture);
    std::optional<ClipboardItem> image = wait_for_image();
    ASSERT_TRUE(image);

    // Recognition runs in the background; on a busy machine it takes a while.
    ASSERT_TRUE(program().pump_until([&] { return !found_by(program(), "Friday").empty(); }, 150s))
        << "not found by its words; its text: " << items().front().text;
    EXPECT_EQ(found_by(program(), "Friday"), std::vector<std::string>{image->id});
    EXPECT_EQ(found_by(program(), "剪贴板历史"), std::vector<std::string>{image->id});
    EXPECT_TRUE(found_by(program(), "Thursday").empty());
    const std::string title = items().front().text;
    EXPECT_TRUE(title.starts_with("Invoice 4417")) << title;  // the title is the recognised text

    // The panel finds it as the user types a word of it into the search.
    ASSERT_TRUE(program().app().platform().shell.post_to_main(
        [&] { (void)desktop::on_second_instance(program().app(), {"quorvel"}, "/"); }));
    ASSERT_TRUE(program().wait_for_page());
    const std::string search = R"(
        const box = document.querySelector('.search-input');
        if (!box) return false;
        box.value = 'Friday';
        box.dispatchEvent(new Event('input', {bubbles: true}));
        return true;)";
    ASSERT_TRUE(program().pump_until([&] { return program().page(search) == "true"; }));
    std::string titles;
    EXPECT_TRUE(program().pump_until([&] {
        titles = program().page(
            "return [...document.querySelectorAll('.list .row .title')].map((t) => t.textContent);");
        return titles.find("Invoice 4417") != std::string::npos;
    })) << titles;
    program().pump_for(2300ms);  // painted a moment after the document changed, after the list's motion
    auto shot = save_screenshot("panel-finds-picture-by-its-text");
    ASSERT_FALSE(shot.empty());
    std::cout << "screenshot: " << shot << '\n';
}

// A snippet no larger than its one line of text, as a user copies a part of the screen: read at its
// own size, Tesseract reads "三点" exactly, where the same snippet enlarged four times read "三操".
TEST_F(PictureSessionTest, ACopiedSnippetIsFoundByTheLastWordsOfItsLine) {
    setenv("LANGUAGE", "zh_CN:en", 1);
    Child copy = copy_picture(
        "snippet.png",
        render_text_png({.width = 271, .height = 64, .text = "会议纪要：周三下午三点", .pixel_size = 20}));
    std::optional<ClipboardItem> image = wait_for_image();
    ASSERT_TRUE(image);
    ASSERT_TRUE(program().pump_until([&] { return !found_by(program(), "会议纪要").empty(); }, 150s))
        << "not recognised; its text: " << items().front().text;
    EXPECT_EQ(found_by(program(), "下午三点"), std::vector<std::string>{image->id}) << items().front().text;
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
