/*
 * Drives X11WindowSystem against an X session started for each test, where the bool test parameter
 * decides whether a window manager runs in it. Two connections take part: client_ creates windows
 * and fakes keys as another program would, and windows_ is the object under test that has to
 * notice. Effects that pass through the window manager arrive later, so those tests poll with
 * wait_until before they assert. Effects that the server alone produces are checked directly, once
 * the request that causes them has been handled.
 */
#include "platform/linux/x11/window_system.hpp"

#include <unistd.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "platform/linux/x11/testing/x_session.hpp"

namespace quorvel::x11 {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class WindowSystemTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { start(GetParam()); }

    // A failed ASSERT only leaves this function, but gtest also skips the test body after a fatal
    // failure during SetUp, so the tests use the three members without checking them.
    void start(bool window_manager) {
        std::string error;
        session_ = XSession::start({window_manager}, &error);
        ASSERT_TRUE(session_) << error;
        auto windows = X11WindowSystem::open(session_->display());
        ASSERT_TRUE(windows) << windows.error().detail;
        windows_ = std::move(*windows);
        client_ = std::make_unique<XClient>(session_->display());
        // Event masks belong to one client and one window. Selecting property changes on the root
        // lets wait_until wake when the window manager updates the active window there; without it
        // such a change is only found by the 100 ms re-check.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(client_->c(), client_->root(), XCB_CW_EVENT_MASK, &mask);
        client_->sync();
    }

    // Waits until `done` holds, re-checking after each property change the client sees (the
    // window manager announces the active window and window states through properties), and at
    // least every 100 ms for the changes it does not see.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        // The condition is tested before the time, so one that already holds succeeds even with a
        // limit of zero. With a limit of 250 ms and no events, the waits are about 100, 100 and 50
        // ms, then the result is false.
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return false;
            // The event is only a wake-up and its content is ignored, since done() asks for the
            // state again. The mask 0x7F removes the top bit, which marks events sent by another
            // client with SendEvent.
            client_->wait_for(
                [](const xcb_generic_event_t& e) { return (e.response_type & 0x7F) == XCB_PROPERTY_NOTIFY; },
                std::min(left, std::chrono::milliseconds(100)));
        }
        return true;
    }

    // An error and an empty answer both count as not active, so a poll goes on through a moment in
    // which no window is active.
    bool is_active(xcb_window_t window) {
        auto active = windows_->active_window();
        return active && *active == window;
    }

    // The mapping is one flat list with keysyms_per_keycode entries for each keycode, starting at
    // min_keycode. With min_keycode 8 and 7 entries per key, a match at index 100 gives 8 + 100 /
    // 7 = 22. The first match wins; a missing keysym fails the test and gives 0.
    xcb_keycode_t keycode_of(xcb_keysym_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(client_->c());
        XcbPtr<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
            client_->c(),
            xcb_get_keyboard_mapping(client_->c(), setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr));
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
        for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping.get()); ++i) {
            if (syms[i] == keysym)
                return static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
        }
        ADD_FAILURE() << "no keycode for keysym " << keysym;
        return 0;
    }

    // The checked request waits for the server's verdict, so the key has already changed when this
    // returns and a query on the other connection sees it.
    void fake_key(std::uint8_t type, xcb_keycode_t keycode) {
        XcbPtr<xcb_generic_error_t> error(xcb_request_check(
            client_->c(), xcb_test_fake_input_checked(client_->c(), type, keycode, XCB_CURRENT_TIME,
                                                      XCB_WINDOW_NONE, 0, 0, 0)));
        ASSERT_FALSE(error);
    }

    // Declared first and so destroyed last, after both connections into the session are closed.
    std::unique_ptr<XSession> session_;
    std::unique_ptr<X11WindowSystem> windows_;
    std::unique_ptr<XClient> client_;
};

using ManagedWindowTest = WindowSystemTest;
using UnmanagedWindowTest = WindowSystemTest;

// readlink returns the length and writes no terminator, so the buffer is cut to the count it
// reports.
std::string own_executable() {
    std::string path(PATH_MAX, '\0');
    path.resize(static_cast<std::size_t>(readlink("/proc/self/exe", path.data(), path.size())));
    return path;
}

// client_ lives in the test process, so its window must lead back to this process; xev then
// supplies a window with a different pid.
TEST_P(ManagedWindowTest, ActiveWindowAndItsProcess) {
    xcb_window_t window = client_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    ASSERT_TRUE(wait_until([&] { return is_active(window); }));
    EXPECT_EQ(windows_->process_of(window).value(), X11WindowSystem::own_process());
    EXPECT_EQ(X11WindowSystem::executable_of(X11WindowSystem::own_process()).value(), own_executable());

    // A window of another program.
    Child xev = Child::start({"xev", "-name", "quorvel-xev"});
    pid_t active_pid = 0;
    // xev needs time to start and its window id is not known here, so the window is recognised by
    // its pid. Until it takes over, the active window may still be the test's own.
    ASSERT_TRUE(wait_until([&] {
        auto active = windows_->active_window();
        if (!active || !*active) return false;
        auto pid = windows_->process_of(**active);
        active_pid = pid ? *pid : 0;
        return active_pid == xev.pid();
    }));
    EXPECT_TRUE(X11WindowSystem::executable_of(active_pid).value().ends_with("/xev"));
}

// Starts from four places around one main window and expects the same answer from each.
TEST_P(ManagedWindowTest, TopLevelOfChildrenFramesAndDialogs) {
    xcb_connection_t* c = client_->c();
    const xcb_atom_t wm_state = client_->atom("WM_STATE");
    xcb_window_t main = client_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    // Left unmapped until WM_TRANSIENT_FOR is set, so the window manager finds the property when
    // it takes the dialog over.
    xcb_window_t dialog = client_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE, false);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, dialog, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1,
                        &main);
    xcb_map_window(c, dialog);
    xcb_window_t child = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, child, main, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // A property that is not set still gives a reply, with type None, so the type has to be
    // compared as well.
    auto managed = [&](xcb_window_t w) {
        XcbPtr<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, wm_state, wm_state, 0, 2), nullptr));
        return reply && reply->type == wm_state;
    };
    // The frame exists only after the window manager has taken the window over, so the tree is
    // queried after this wait.
    ASSERT_TRUE(wait_until([&] { return managed(main) && managed(dialog); }));
    XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, main), nullptr));
    const xcb_window_t frame = tree->parent;
    ASSERT_NE(frame, client_->root());  // openbox reparents into a frame

    // The child has to be followed upwards, the frame downwards, and the dialog along
    // WM_TRANSIENT_FOR; main is already the answer.
    for (xcb_window_t w : {main, child, frame, dialog})
        EXPECT_EQ(windows_->top_level_of(w).value(), main) << w;
    EXPECT_EQ(windows_->top_level_of(0x7FFFFF).error().code, X11ErrorCode::no_window);
}

TEST_P(ManagedWindowTest, IconicWindowsAreRestoredAndActivated) {
    xcb_window_t first = client_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    xcb_window_t second = client_->create_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    ASSERT_TRUE(wait_until([&] { return is_active(second); }));

    // The ICCCM request a program makes to minimise itself.
    xcb_client_message_event_t iconify{};
    iconify.response_type = XCB_CLIENT_MESSAGE;
    iconify.format = 32;
    iconify.window = first;
    iconify.type = client_->atom("WM_CHANGE_STATE");
    // 3 is IconicState in ICCCM.
    iconify.data.data32[0] = 3;
    // Sent to the root with the substructure masks because the window manager is the client that
    // selects redirection there; sent to the window itself it would not reach the manager.
    xcb_send_event(client_->c(), 0, client_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&iconify));
    // Here an error counts as not iconic and in the wait after restore() as still iconic, so
    // neither wait can end on a failed query.
    ASSERT_TRUE(wait_until([&] { return windows_->is_iconic(first).value_or(false); }));
    EXPECT_FALSE(windows_->is_iconic(second).value());

    ASSERT_TRUE(windows_->restore(first));
    ASSERT_TRUE(wait_until([&] { return !windows_->is_iconic(first).value_or(true); }));
    ASSERT_TRUE(windows_->activate(first));
    EXPECT_TRUE(wait_until([&] { return is_active(first); }));
    // restore() may already have brought the first window forward, so switching to the second
    // shows that activate() itself moves the activation.
    ASSERT_TRUE(windows_->activate(second));
    EXPECT_TRUE(wait_until([&] { return is_active(second); }));
}

// The sync after the destroy matters: requests on two connections have no order between them, and
// windows_ could otherwise still find the window.
TEST_P(WindowSystemTest, WindowsThatAreGone) {
    xcb_window_t window = client_->create_window(0);
    EXPECT_TRUE(windows_->window_exists(window).value());
    xcb_destroy_window(client_->c(), window);
    client_->sync();
    EXPECT_FALSE(windows_->window_exists(window).value());
    EXPECT_EQ(windows_->is_iconic(window).error().code, X11ErrorCode::no_window);
    EXPECT_EQ(windows_->restore(window).error().code, X11ErrorCode::no_window);
    EXPECT_EQ(windows_->activate(window).error().code, X11ErrorCode::no_window);
    EXPECT_EQ(windows_->process_of(window).error().code, X11ErrorCode::no_window);
    EXPECT_EQ(windows_->window_class(window).error().code, X11ErrorCode::no_window);
    // INT_MAX lies above the highest pid Linux hands out, so /proc has no entry for it.
    EXPECT_EQ(X11WindowSystem::executable_of(INT_MAX).error().code, X11ErrorCode::not_found);
}

// Holds one key at a time and compares the whole KeyState, so a key that also sets a second flag
// fails. The right Shift key is used to show that the flag is not tied to the left one.
TEST_P(WindowSystemTest, KeyStateFollowsTheKeyboard) {
    struct Case {
        std::string_view id;
        xcb_keysym_t keysym;
        KeyState held;
    } cases[] = {
        {"control", 0xffe3, {.control = true}},
        {"shift-right", 0xffe2, {.shift = true}},
        {"alt", 0xffe9, {.alt = true}},
        {"super", 0xffeb, {.super = true}},
        {"v", 0x76, {.v = true}},
    };
    EXPECT_EQ(windows_->key_state().value(), KeyState{});
    for (const auto& c : cases) {
        const xcb_keycode_t keycode = keycode_of(c.keysym);
        fake_key(XCB_KEY_PRESS, keycode);
        EXPECT_EQ(windows_->key_state().value(), c.held) << c.id;
        fake_key(XCB_KEY_RELEASE, keycode);
        EXPECT_FALSE(windows_->key_state().value().any()) << c.id;
    }
}

// The paste keys arrive as one chord (Shift+Insert is how terminals paste), and nothing stays held.
TEST_P(WindowSystemTest, PasteKeysAreTypedIntoTheActiveWindow) {
    // The key masks deliver the typed events to client_, and the property mask lets wait_until
    // react to changes on this window.
    xcb_window_t window =
        client_->create_window(XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                               XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_PROPERTY_CHANGE);
    ASSERT_TRUE(windows_->activate(window));
    // XTest keys go to whichever window has the focus, so nothing may be sent before this one is
    // active.
    ASSERT_TRUE(wait_until([&] { return is_active(window); }));

    constexpr KeyEvent shift_insert[] = {
        {KeyName::shift, false}, {KeyName::insert, false}, {KeyName::insert, true}, {KeyName::shift, true}};
    struct Case {
        std::string_view id;
        std::function<X11Result<int>()> send;
        xcb_keysym_t key;
        std::uint16_t modifier;
    } cases[] = {
        {"Ctrl+V", [&] { return windows_->send_ctrl_v(); }, 0x76, XCB_MOD_MASK_CONTROL},
        {"Shift+Insert", [&] { return windows_->send_keys(shift_insert); }, 0xff63, XCB_MOD_MASK_SHIFT},
    };
    for (const auto& c : cases) {
        // Four events are sent in each case, so 4 means that none was refused.
        EXPECT_EQ(c.send().value(), 4) << c.id;
        const xcb_keycode_t key = keycode_of(c.key);
        // The modifier's own press arrives first and is passed over because its keycode differs.
        auto press = client_->wait_for(
            [&](const xcb_generic_event_t& e) {
                if ((e.response_type & 0x7F) != XCB_KEY_PRESS) return false;
                const auto& event = reinterpret_cast<const xcb_key_press_event_t&>(e);
                return event.detail == key && event.event == window;
            },
            30s);
        ASSERT_TRUE(press) << c.id;
        // The state of a key event is the one just before it, so the bit is set only if the
        // modifier went down earlier than the key.
        EXPECT_TRUE(reinterpret_cast<xcb_key_press_event_t*>(press.get())->state & c.modifier) << c.id;
        EXPECT_FALSE(windows_->key_state().value().any()) << c.id;  // everything was released again
    }
    // Both keys are already up, yet the server takes the two releases, so the call does no harm
    // after a complete paste.
    EXPECT_EQ(windows_->release_ctrl_v().value(), 2);
}

// The lengths are written out because the names contain zero bytes: "xterm", zero, "XTerm", zero
// makes 5 + 1 + 5 + 1 = 12. Built from the bare literal, the view would end at the first zero.
TEST_P(WindowSystemTest, WindowClassAsTheProgramSetIt) {
    struct Case {
        std::string_view id;
        std::string_view property;  // as the program wrote it; empty: none written
        WindowClass read;
    } cases[] = {
        {"both names", std::string_view("xterm\0XTerm\0", 12), {"xterm", "XTerm"}},
        {"no final zero", std::string_view("urxvt\0URxvt", 11), {"urxvt", "URxvt"}},
        {"instance only", std::string_view("st\0", 3), {"st", ""}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        xcb_window_t window = client_->create_window(0, false);
        // For the last case the property stays absent, which is different from one that is present
        // with no bytes.
        if (!c.property.empty())
            xcb_change_property(client_->c(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                                XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(c.property.size()),
                                c.property.data());
        client_->sync();
        EXPECT_EQ(windows_->window_class(window).value(), c.read) << c.id;
    }
}

// The suite names are aliases of one fixture class, but gtest instantiates by name, so each suite
// gets its own parameter values.
INSTANTIATE_TEST_SUITE_P(WithWindowManager, ManagedWindowTest, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, WindowSystemTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

// Without a window manager the active window is the one with the input focus.
TEST_P(UnmanagedWindowTest, ActiveWindowIsTheFocus) {
    // No wait is needed: without a window manager activate() sets the focus itself, and the query
    // follows it on the same connection.
    xcb_window_t window = client_->create_window(0);
    ASSERT_TRUE(windows_->activate(window));
    EXPECT_EQ(windows_->active_window().value(), window);
    EXPECT_EQ(windows_->process_of(window).value(), X11WindowSystem::own_process());
}
INSTANTIATE_TEST_SUITE_P(WithoutWindowManager, UnmanagedWindowTest, ::testing::Values(false));

}  // namespace
}  // namespace quorvel::x11
