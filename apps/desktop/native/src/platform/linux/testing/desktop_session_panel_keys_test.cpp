// The panel's first minute on a real desktop, by the keyboard alone: another program copies, the
// shortcut opens the panel over the window the user works in, and Enter pastes the selected row
// into that window: the newest copy, also one made while the panel was hidden; the row below after
// an arrow key; the first result of a search.
#include <gtk/gtk.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/linux/testing/clipboard_session.hpp"
#include "platform/linux/testing/paste_target_window.hpp"

namespace quorvel::linux_desktop::testing {
namespace {

using nlohmann::json;

void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    (void)x11::testing::run_program(arguments, {}, 10s);
}

// Keys for the panel, and what the page shows once they have had their effect (only the members
// named are compared).
struct Move {
    std::vector<std::string> xdotool;
    json shows;
};

class PanelKeysSessionTest : public ClipboardSessionTest {
  protected:
    void SetUp() override {
        ClipboardSessionTest::SetUp();
        if (HasFatalFailure()) return;
        // The pointer away from where the panel opens, so that nothing holds its hiding back.
        xdotool({"mousemove", "0", "0"});
        target_ = std::make_unique<PasteTarget>(session());
        ASSERT_TRUE(program().pump_until([&] { return target_->window() != 0; }))
            << "the paste target did not start";
        // Every notice of the toast, in order, for telling a paste that was not made.
        ASSERT_EQ(program().page(R"(
            window.__toasts = [];
            new MutationObserver(() => {
              const text = document.querySelector('.toast-text')?.textContent;
              if (text && text !== window.__toasts.at(-1)) window.__toasts.push(text);
            }).observe(document.body, {subtree: true, childList: true, characterData: true});
            return true;)"),
                  "true");
    }

    void TearDown() override {
        target_.reset();
        ClipboardSessionTest::TearDown();
    }

    bool panel_visible() {
        return gtk_widget_get_visible(GTK_WIDGET(program().panel().gtk_window())) == TRUE;
    }
    bool panel_active() {
        return panel_visible() && gtk_window_is_active(program().panel().gtk_window()) == TRUE;
    }

    // The user works in the target window and presses the shortcut. A press while the program's
    // state is busy is dropped, so it presses until the panel is up with the focus.
    bool open_over_target() {
        xdotool({"windowactivate", "--sync", std::to_string(target_->window())});
        if (!program().pump_until([&] { return active_window(session().x()) == target_->window(); }))
            return false;
        for (int press = 0; press < 8; ++press) {
            xdotool({"key", "ctrl+shift+v"});
            if (program().pump_until([&] { return panel_active(); }, 10s)) return true;
        }
        return false;
    }

    // What the page shows, once no list query runs: the search text, the rows' titles in order,
    // the selected row's title and where the keyboard focus is.
    json page_state() {
        return json::parse(program().page(R"(
            const list = document.querySelector('.list');
            if (!list || list.getAttribute('aria-busy') === 'true') return null;
            return {
              search: document.querySelector('.search-input').value,
              titles: [...list.querySelectorAll('.row .title')].map((title) => title.textContent),
              selected: list.querySelector('.row.selected .title')?.textContent ?? null,
              focus: document.hasFocus() ? document.activeElement?.className ?? null : null,
            };)"),
                           nullptr, false);
    }

    bool page_shows(const json& expected) {
        json last;
        bool shown = program().pump_until(
            [&] {
                last = page_state();
                if (!last.is_object()) return false;
                for (const auto& [key, value] : expected.items()) {
                    if (last.value(key, json()) != value) return false;
                }
                return true;
            },
            60s);
        if (!shown) ADD_FAILURE() << "the page shows " << last.dump() << ", not " << expected.dump();
        return shown;
    }

    std::size_t toast_count() { return std::stoul(program().page("return window.__toasts.length;")); }
    bool paste_refused_since(std::size_t toasts) {
        return program().page("return window.__toasts.slice(" + std::to_string(toasts) +
                              ").some((text) => text.startsWith('未自动粘贴'));") == "true";
    }

    // One paste as the user makes it: the shortcut over the target window, the moves, Enter.
    // Returns the line the target printed. A paste the program could not make (the window manager
    // slower than its waits on a loaded machine: the toast says so and nothing is typed) is made
    // again from the start; the panel has then hidden itself once the paste went to the target.
    std::string paste_by_keys(const std::vector<Move>& moves, const std::string& screenshot) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!open_over_target()) {
                ADD_FAILURE() << "the shortcut did not open the panel with the focus";
                return {};
            }
            for (const Move& move : moves) {
                if (!move.xdotool.empty()) xdotool(move.xdotool);
                if (!page_shows(move.shows)) return {};
            }
            EXPECT_TRUE(program().wait_until_painted());
            std::cout << "screenshot: " << save_screenshot(screenshot) << '\n';
            const std::size_t pasted = target_->pasted().size(), toasts = toast_count();
            xdotool({"key", "Return"});
            bool refused = false;
            bool typed = program().pump_until(
                [&] { return target_->pasted().size() > pasted || (refused = paste_refused_since(toasts)); },
                30s);
            if (typed && !refused) {
                EXPECT_TRUE(program().pump_until([&] { return !panel_visible(); }, 60s))
                    << "the panel did not hide after the paste";
                return target_->pasted().back();
            }
            if (!typed) {
                ADD_FAILURE() << "Enter pasted nothing";
                return {};
            }
            std::cout << "paste not made; trying again\n";
            (void)program().pump_until([&] { return !panel_visible(); }, 60s);
        }
        ADD_FAILURE() << "no paste was made in three tries";
        return {};
    }

    std::unique_ptr<PasteTarget> target_;
};

TEST_F(PanelKeysSessionTest, EnterPastesTheNewestCopyTheRowBelowAndTheFirstResult) {
    for (const char* text : {"one", "two", "three"}) {
        copy_with_xclip(text);
        ASSERT_TRUE(wait_for_item(text)) << text;
    }
    const json opened = {{"search", ""}, {"focus", "search-input"}};
    json newest = opened;
    newest.update({{"titles", {"three", "two", "one"}}, {"selected", "three"}});
    EXPECT_EQ(paste_by_keys({{{}, newest}}, "panel-keys-three-copies"), "pasted: three");

    copy_with_xclip("four");
    ASSERT_TRUE(wait_for_item("four"));
    newest.update({{"titles", {"four", "three", "two", "one"}}, {"selected", "four"}});
    EXPECT_EQ(paste_by_keys({{{}, newest}}, "panel-keys-copied-while-hidden"), "pasted: four");

    json below = newest;
    below["selected"] = "three";
    EXPECT_EQ(paste_by_keys({{{}, newest}, {{"key", "Down"}, below}}, "panel-keys-arrow-down"),
              "pasted: three");

    // The search is typed over whatever the box holds, so a second try types it anew.
    const json focused = {{"focus", "search-input"}};
    const json found = {
        {"search", "tw"}, {"titles", {"two"}}, {"selected", "two"}, {"focus", "search-input"}};
    EXPECT_EQ(paste_by_keys({{{}, focused}, {{"key", "ctrl+a"}, focused}, {{"type", "tw"}, found}},
                            "panel-keys-search"),
              "pasted: two");

    EXPECT_EQ(target_->pasted(),
              (std::vector<std::string>{"pasted: three", "pasted: four", "pasted: three", "pasted: two"}));
    EXPECT_EQ(items().size(), 4u) << "the pastes are no new captures";
}

}  // namespace
}  // namespace quorvel::linux_desktop::testing
