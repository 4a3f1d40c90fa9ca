// The panel's pages on a real desktop, driven with the pointer and the keyboard as a person would:
// the settings changed and saved, the program started again and the values found kept; a group
// made of two copies of another program and found under its own tab, then seen in the group
// manager and kept by a clear of the ordinary history. Screenshots of each.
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

// The panel of a program run in this process, shown, with the helpers a person's hands need.
class Hands {
  public:
    explicit Hands(InProcessProgram& program) : program_(program) {}

    // Shows the panel as a second launch does, and waits until its list has been read.
    bool show_panel() {
        if (!program_.app().platform().shell.post_to_main(
                [&] { (void)desktop::on_second_instance(program_.app(), {"quorvel"}, "/"); }))
            return false;
        return shows(
            "document.querySelector('.list')?.getAttribute('aria-busy') === 'false' && "
            "document.hasFocus()");
    }

    // Runs the program until this expression of the page holds.
    bool shows(const std::string& condition, std::chrono::milliseconds limit = 20s) {
        return program_.pump_until([&] { return program_.page("return !!(" + condition + ");") == "true"; },
                                   limit);
    }

    // Moves the pointer onto the middle of the element `find` (an expression of the page) and
    // clicks it. False when the element is not shown.
    bool click(const std::string& find) {
        json box = json::parse(program_.page("const element = " + find +
                                             ";"
                                             "if (!element) return null;"
                                             "element.scrollIntoView({block: 'nearest'});"
                                             "const box = element.getBoundingClientRect();"
                                             "return box.width > 0 ? box.toJSON() : null;"),
                               nullptr, false);
        if (!box.is_object()) return false;
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(program_.panel().gtk_window())), &x, &y);
        const int at_x = x + static_cast<int>(box["left"].get<double>() + box["width"].get<double>() / 2);
        const int at_y = y + static_cast<int>(box["top"].get<double>() + box["height"].get<double>() / 2);
        xdotool({"mousemove", std::to_string(at_x), std::to_string(at_y), "click", "1"});
        return true;
    }

    // The button (or menu item) of this text, inside `scope`.
    static std::string button(const std::string& text, const std::string& scope = "document") {
        return "[..." + scope +
               ".querySelectorAll('button')].find((b) => b.textContent.trim() === " + json_text(text) + ")";
    }

    // Opens the settings page from the footer's settings menu.
    bool open_settings() {
        return click("document.getElementById('settings')") &&
               shows("document.querySelector('.settings-menu')") &&
               click(button("设置", "document.querySelector('.settings-menu')")) &&
               shows(
                   "document.querySelector('dialog[open] .settings-page') && "
                   "!document.querySelector('.detail-morph') && "
                   "document.getElementById('shortcut').options.length > 1");
    }

    void screenshot(const std::string& name) {
        // Software rendering under Xvfb paints a moment after the document changed.
        program_.pump_for(700ms);
        auto shot = save_screenshot(name);
        ASSERT_FALSE(shot.empty());
        std::cout << "screenshot: " << shot << '\n';
    }

  private:
    InProcessProgram& program_;
};

class SettingsSessionTest : public DesktopSessionTest {
  protected:
    void start_program() {
        program_ = std::make_unique<InProcessProgram>(std::vector<std::string>{"quorvel", "--background"});
        ASSERT_TRUE(program_->running());
        ASSERT_TRUE(program_->wait_for_page());
        hands_ = std::make_unique<Hands>(*program_);
        ASSERT_TRUE(hands_->show_panel()) << program_->page("return document.body.innerText;");
    }

    void TearDown() override {
        hands_.reset();
        program_.reset();
    }

    // What the settings page's fields hold.
    json fields() {
        return json::parse(program_->page(R"(
            return {
              shortcut: document.getElementById('shortcut').value,
              retention: document.getElementById('retention').value,
              excluded: document.getElementById('excluded').value,
            };)"));
    }

    std::unique_ptr<InProcessProgram> program_;
    std::unique_ptr<Hands> hands_;
};

TEST_F(SettingsSessionTest, SavedSettingsAreKeptWhenTheProgramStartsAgain) {
    start_program();
    ASSERT_TRUE(hands_->open_settings()) << program_->page("return document.body.innerText;");
    EXPECT_EQ(fields(), json({{"shortcut", "Ctrl+Shift+V"}, {"retention", "30"}, {"excluded", ""}}));

    // The retention by the keyboard: a click on its label focuses the select, two steps down.
    ASSERT_TRUE(hands_->click("document.querySelector('label[for=retention]')"));
    ASSERT_TRUE(hands_->shows("document.activeElement?.id === 'retention'"));
    xdotool({"key", "Down", "Down"});
    ASSERT_TRUE(hands_->shows("document.getElementById('retention').value === '365'")) << fields().dump();
    // The excluded programs typed into their box, one per line, one of them twice.
    ASSERT_TRUE(hands_->click("document.getElementById('excluded')"))
        << program_->page("return document.body.innerText;") << save_screenshot("debug-settings");
    ASSERT_TRUE(hands_->shows("document.activeElement?.id === 'excluded'"))
        << program_->page("return document.body.innerText;") << save_screenshot("debug-settings");
    xdotool({"type", "--delay", "20", "KeePassXC"});
    xdotool({"key", "Return"});
    xdotool({"type", "--delay", "20", "firefox-esr, keepassxc"});
    ASSERT_TRUE(
        hands_->shows("document.getElementById('excluded').value === 'KeePassXC\\nfirefox-esr, keepassxc'"))
        << program_->page("return [document.activeElement?.outerHTML, document.body.innerText];");
    hands_->screenshot("settings-page-changed");

    ASSERT_TRUE(hands_->click("document.querySelector('.save-button')"));
    ASSERT_TRUE(
        hands_->shows("document.querySelector('.toast-text')?.textContent === '设置已保存' && "
                      "document.getElementById('excluded').value === 'keepassxc\\nfirefox-esr'"))
        << program_->page("return document.body.innerText;");
    hands_->screenshot("settings-page-saved");
    {
        auto state = program_->app().state();
        ASSERT_TRUE(state);
        auto runtime = state->runtime->lock();
        ASSERT_TRUE(runtime);
        EXPECT_EQ((*runtime)->settings.retention_days, 365u);
        EXPECT_EQ((*runtime)->settings.excluded_apps, (std::vector<std::string>{"keepassxc", "firefox-esr"}));
    }

    // The program ends and starts again on the same data folder.
    hands_.reset();
    program_.reset();
    start_program();
    ASSERT_TRUE(hands_->open_settings()) << program_->page("return document.body.innerText;");
    EXPECT_EQ(
        fields(),
        json({{"shortcut", "Ctrl+Shift+V"}, {"retention", "365"}, {"excluded", "keepassxc\nfirefox-esr"}}));
    hands_->screenshot("settings-page-after-restart");
}

class GroupSessionTest : public ClipboardSessionTest {};

TEST_F(GroupSessionTest, AGroupOfTwoCopiesIsFoundUnderItsTab) {
    const std::vector<std::string> copies = {"会议纪要：周三下午三点在 3 号会议室",
                                             "git log --oneline | head -20",
                                             "https://example.com/quorvel/releases"};
    for (const std::string& text : copies) {
        copy_with_xclip(text);
        ASSERT_TRUE(wait_for_item(text));
    }
    Hands hands(program());
    ASSERT_TRUE(hands.show_panel()) << program().page("return document.body.innerText;");
    ASSERT_TRUE(hands.shows("document.querySelectorAll('.list .row').length === 3"));

    ASSERT_TRUE(hands.click("document.querySelector('.add-group')"));
    ASSERT_TRUE(
        hands.shows("document.activeElement?.id === 'groupName' && "
                    "document.querySelectorAll('.record-picker li').length === 3"))
        << program().page("return document.body.innerText;");
    // The meeting notes and the link, ticked in that order; the name typed.
    const std::string line =
        "[...document.querySelectorAll('.record-picker li')].find((li) => li.textContent.includes(";
    ASSERT_TRUE(hands.click(line + "'会议纪要'))?.querySelector('input')"));
    ASSERT_TRUE(hands.click(line + "'example.com'))?.querySelector('input')"));
    ASSERT_TRUE(hands.click("document.getElementById('groupName')"));
    ASSERT_TRUE(hands.shows("document.activeElement?.id === 'groupName'"));
    // A name too long is refused where it is typed, the picks kept; then the name shortened.
    xdotool({"type", "--delay", "20", "Reading for later"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(
        hands.shows("document.getElementById('groupError').textContent === '分组名称最多 12 个字' && "
                    "document.getElementById('groupName').getAttribute('aria-invalid') === 'true' && "
                    "document.activeElement?.id === 'groupName'"))
        << program().page("return document.body.innerText;");
    hands.screenshot("group-create-name-error");
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "20", "Reading"});
    ASSERT_TRUE(
        hands.shows("document.getElementById('groupName').value === 'Reading' && "
                    "document.querySelectorAll('.record-picker input:checked').length === 2"))
        << program().page(
               "return [document.activeElement?.outerHTML, document.getElementById('groupName')?.value, "
               "document.querySelectorAll('.record-picker input:checked').length, "
               "document.body.innerText];")
        << save_screenshot("debug-group");
    xdotool({"key", "Return"});

    ASSERT_TRUE(hands.shows(
        "!document.querySelector('dialog[open]') && "
        "document.querySelector('.filter-bar .tab.active')?.textContent === 'Reading' && "
        "document.querySelector('.list').getAttribute('aria-busy') === 'false' && "
        "[...document.querySelectorAll('.list .row .title')].map((t) => t.textContent).join('|') === " +
        json_text(copies[2] + "|" + copies[0])))
        << program().page("return document.body.innerText;");
    hands.screenshot("panel-new-group-tab");

    // The store holds the group with those two items.
    json groups = json::parse(program().invoke("list_groups"));
    ASSERT_EQ(groups.size(), 1u) << groups.dump();
    EXPECT_EQ(groups[0]["name"], "Reading");
    json page =
        json::parse(program().invoke("query_history", R"({"query": {"text": "", "filter": )" +
                                                          groups[0]["id"].dump() + R"(, "limit": 10}})"));
    std::vector<std::string> texts;
    for (const json& item : page["items"]) texts.push_back(item["text"].get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{copies[2], copies[0]}));

    // The manager, from the settings, lists the group.
    ASSERT_TRUE(hands.open_settings()) << program().page("return document.body.innerText;");
    ASSERT_TRUE(hands.click("document.querySelector('.settings-link')"));
    ASSERT_TRUE(
        hands.shows("document.querySelector('dialog[open] #modal-title')?.textContent === '管理分组' && "
                    "[...document.querySelectorAll('.group-manager .group-name')].map((n) => "
                    "n.textContent).join('|') === "
                    "'Reading'"))
        << program().page("return document.body.innerText;");
    hands.screenshot("group-manager");
    xdotool({"key", "Escape"});
    ASSERT_TRUE(hands.shows("document.querySelector('dialog[open] .settings-page')?.offsetParent != null"));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(
        hands.shows("!document.querySelector('dialog[open]') && !document.querySelector('.detail-morph')"));

    // The clear takes the one copy outside the group and keeps the two in it.
    ASSERT_TRUE(hands.click("document.getElementById('settings')"));
    ASSERT_TRUE(hands.shows("document.querySelector('.settings-menu')"));
    ASSERT_TRUE(hands.click(Hands::button("清理普通历史", "document.querySelector('.settings-menu')")));
    ASSERT_TRUE(hands.shows("document.querySelector('dialog[open] .clear-confirm')"))
        << program().page("return document.body.innerText;");
    hands.screenshot("clear-history-confirm");
    ASSERT_TRUE(hands.click(Hands::button("确认清理")));
    ASSERT_TRUE(hands.shows(
        "!document.querySelector('dialog[open]') && "
        "document.querySelector('.toast-text')?.textContent === '已清理 1 条记录，10 秒内可撤销'"))
        << program().page("return document.body.innerText;");
    json all = json::parse(
        program().invoke("query_history", R"({"query": {"text": "", "filter": "all", "limit": 10}})"));
    texts.clear();
    for (const json& item : all["items"]) texts.push_back(item["text"].get<std::string>());
    EXPECT_EQ(texts, (std::vector<std::string>{copies[2], copies[0]}));
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
