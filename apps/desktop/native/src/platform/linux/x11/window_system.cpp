/*
 * Answers questions about X11 windows, their processes and the keyboard, and restores, activates
 * and sends keys to windows, over one XCB connection. open connects, interns the atoms and probes
 * two server extensions; later calls rely on the results kept in Impl. The window and keyboard
 * calls empty the event queue, then ask the server and wait for its answer, so a result describes
 * the moment of the call and a window may vanish right after. With an EWMH window manager running,
 * the active window is read and changed through it; without one, through the input focus.
 */
#include "platform/linux/x11/window_system.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xtest.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11 {
namespace {

constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE
constexpr int kMaxTreeDepth = 64;          // far beyond any real window tree
// Bounds the walk along transient owners in top_level_of, in addition to its check for loops.
constexpr int kMaxTransientSteps = 16;

namespace keysym {
constexpr xcb_keysym_t shift_l = 0xffe1, shift_r = 0xffe2, control_l = 0xffe3, control_r = 0xffe4;
constexpr xcb_keysym_t meta_l = 0xffe7, meta_r = 0xffe8, alt_l = 0xffe9, alt_r = 0xffea;
constexpr xcb_keysym_t super_l = 0xffeb, super_r = 0xffec, v_lower = 0x76, v_upper = 0x56;
constexpr xcb_keysym_t insert = 0xff63;
}  // namespace keysym

// A null error gives false, so a reply lost with the connection is not taken for a missing window;
// callers then report connection_lost.
bool is_bad_window(const xcb_generic_error_t* error) {
    return error && (error->error_code == XCB_WINDOW || error->error_code == XCB_DRAWABLE);
}

}  // namespace

// The state that the public methods share, with the helpers that talk to the server. `c` and
// `screen` point into what `connection` owns, so neither may be used once it is gone.
struct X11WindowSystem::Impl {
    XcbConnection connection;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
    xcb_ewmh_connection_t ewmh{};
    // Set once the EWMH atoms have been read; the destructor wipes `ewmh` only then.
    bool ewmh_ready = false;
    // True from X-Resource 1.2 on, the version that can be asked for a client's process id.
    bool has_xres = false;
    bool has_xtest = false;
    xcb_atom_t wm_state = XCB_ATOM_NONE;

    ~Impl() {
        if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
    }

    // Nobody selects events on this connection; what arrives anyway (MappingNotify, errors of
    // the EWMH library's unchecked requests) is dropped so it cannot pile up.
    void drop_events() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    }

    X11Error lost() const { return {X11ErrorCode::connection_lost, "the X connection broke"}; }

    // A property's reply; no_window when the window does not exist.
    X11Result<XcbPtr<xcb_get_property_reply_t>> property(xcb_window_t window, xcb_atom_t atom,
                                                         xcb_atom_t type, std::uint32_t max_words) {
        xcb_generic_error_t* raw_error = nullptr;
        XcbPtr<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, max_words), &raw_error));
        // Owned before the first return, so the error is released on all three ways out.
        XcbPtr<xcb_generic_error_t> error(raw_error);
        if (reply) return reply;
        if (is_bad_window(error.get())) return x11_fail(X11ErrorCode::no_window, "no such window");
        return std::unexpected(lost());
    }

    X11Result<std::optional<std::uint32_t>> cardinal(xcb_window_t window, xcb_atom_t atom, xcb_atom_t type) {
        auto reply = property(window, atom, type, 1);
        if (!reply) return std::unexpected(reply.error());
        // An unset property has format 0, and one of another type comes back without its value;
        // both give an empty optional, not an error.
        if ((*reply)->format != 32 || xcb_get_property_value_length(reply->get()) < 4) return std::nullopt;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(reply->get()), 4);
        return value;
    }

    X11Result<bool> has_wm_state(xcb_window_t window) {
        // Zero words are asked for: the reply's type alone tells whether the property is set, so
        // its value need not be transferred.
        auto reply = property(window, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0);
        if (!reply) return std::unexpected(reply.error());
        return (*reply)->type != XCB_ATOM_NONE;
    }

    // An EWMH window manager is running when the root names a check window that names itself.
    bool window_manager_present() {
        xcb_window_t check = XCB_WINDOW_NONE, again = XCB_WINDOW_NONE;
        if (!xcb_ewmh_get_supporting_wm_check_reply(
                &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, screen->root), &check, nullptr)) {
            return false;
        }
        // A window manager that died can leave its check window's id on the root. Asking that
        // window in turn fails once it is gone, so a stale id does not count as a running manager.
        if (!xcb_ewmh_get_supporting_wm_check_reply(&ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, check),
                                                    &again, nullptr)) {
            return false;
        }
        return check == again;
    }

    // The window with WM_STATE at or below `window` (a window manager's frame holds its client
    // below it), searched breadth-first a few levels deep.
    X11Result<std::optional<xcb_window_t>> client_below(xcb_window_t window) {
        std::vector<xcb_window_t> level{window};
        // Depth 0 is `window` itself, so the search reaches its great-grandchildren at most.
        for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
            std::vector<xcb_window_t> next;
            for (xcb_window_t w : level) {
                auto state = has_wm_state(w);
                if (!state) {
                    // A window destroyed between being listed and being asked is skipped; other
                    // errors end the search.
                    if (state.error().code == X11ErrorCode::no_window) continue;
                    return std::unexpected(state.error());
                }
                if (*state) return w;
                XcbPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
                if (!tree) continue;
                auto* children = xcb_query_tree_children(tree.get());
                next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
            }
            // The level is replaced only after it was searched whole, so a client nearer to
            // `window` wins over a deeper one.
            level = std::move(next);
        }
        return std::nullopt;
    }

    // Climbs from `window` until a window with WM_STATE is found. If the climb ends just below the
    // root without one, it searches downwards, because a frame lies above its client. Take root,
    // frame, client and button, each inside the one before, with WM_STATE on the client: the
    // button reaches the client in one step up, and the frame finds it one level down. Where
    // nothing below has WM_STATE either, the window just below the root is the answer.
    X11Result<xcb_window_t> client_top_level(xcb_window_t window) {
        xcb_window_t current = window;
        for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
            auto state = has_wm_state(current);
            if (!state) return std::unexpected(state.error());
            if (*state) return current;
            xcb_generic_error_t* raw_error = nullptr;
            XcbPtr<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, current), &raw_error));
            XcbPtr<xcb_generic_error_t> error(raw_error);
            if (!tree) {
                if (is_bad_window(error.get())) return x11_fail(X11ErrorCode::no_window, "no such window");
                return std::unexpected(lost());
            }
            if (tree->parent == screen->root || tree->parent == XCB_WINDOW_NONE) {
                // A child of the root without WM_STATE: a frame, or a window nobody manages.
                auto client = client_below(current);
                if (!client) return std::unexpected(client.error());
                return client->value_or(current);
            }
            current = tree->parent;
        }
        // When the step limit is used up, the window reached so far is returned, not an error.
        return current;
    }

    // Finds the key that carries `wanted`; empty when none does. Symbols are stored key by key,
    // starting at min_keycode: with a minimum of 8 and 4 symbols a key, a match at index 188 is
    // key 47, level 0, so the keycode is 55.
    std::optional<xcb_keycode_t> keycode_of(const xcb_get_keyboard_mapping_reply_t* mapping,
                                            xcb_keysym_t wanted) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int per = mapping->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
        // A key whose first symbol is the one wanted comes first: it gives that symbol unshifted.
        for (int level = 0; level < per; ++level) {
            for (int i = 0; i * per + level < count; ++i) {
                if (syms[i * per + level] == wanted)
                    return static_cast<xcb_keycode_t>(setup->min_keycode + i);
            }
        }
        return std::nullopt;
    }

    X11Result<XcbPtr<xcb_get_keyboard_mapping_reply_t>> keyboard_mapping() {
        // Asks for the server's whole keycode range. A range of 8 to 255 makes a count of 248,
        // which fits the single byte the request has for it.
        const xcb_setup_t* setup = xcb_get_setup(c);
        XcbPtr<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
            c,
            xcb_get_keyboard_mapping(c, setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr));
        if (!mapping) return std::unexpected(lost());
        return mapping;
    }

    // Sends the key events in order and stops at the first one the server refuses.
    X11Result<int> send_keys(const std::vector<std::pair<std::uint8_t, xcb_keycode_t>>& keys) {
        if (!has_xtest) return x11_fail(X11ErrorCode::unsupported, "the server lacks XTest");
        int sent = 0;
        for (auto [type, keycode] : keys) {
            // Each event is checked with a round trip of its own, so `sent` counts only what the
            // server accepted. A short count tells which keys may still be down: 2 of the 4
            // strokes of send_ctrl_v means that control and v were pressed but not released.
            XcbPtr<xcb_generic_error_t> error(xcb_request_check(
                c,
                xcb_test_fake_input_checked(c, type, keycode, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0)));
            if (error || xcb_connection_has_error(c)) break;
            ++sent;
        }
        return sent;
    }

    // The keycode of a key, from its usual symbols, the first one the keyboard has.
    std::optional<xcb_keycode_t> keycode_of_key(const xcb_get_keyboard_mapping_reply_t* mapping,
                                                KeyName key) {
        // The symbols are tried in order, left before right. Alt also accepts the Meta keys, for
        // keyboards that have no Alt symbol.
        std::vector<xcb_keysym_t> symbols;
        switch (key) {
            case KeyName::control:
                symbols = {keysym::control_l, keysym::control_r};
                break;
            case KeyName::shift:
                symbols = {keysym::shift_l, keysym::shift_r};
                break;
            case KeyName::alt:
                symbols = {keysym::alt_l, keysym::alt_r, keysym::meta_l, keysym::meta_r};
                break;
            case KeyName::super_left:
                symbols = {keysym::super_l};
                break;
            case KeyName::super_right:
                symbols = {keysym::super_r};
                break;
            case KeyName::v:
                symbols = {keysym::v_lower};
                break;
            case KeyName::insert:
                symbols = {keysym::insert};
                break;
        }
        for (xcb_keysym_t symbol : symbols) {
            if (auto keycode = keycode_of(mapping, symbol)) return keycode;
        }
        return std::nullopt;
    }
};

X11WindowSystem::X11WindowSystem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
X11WindowSystem::~X11WindowSystem() = default;

// Each early return destroys the half-built Impl, which also ends the connection it holds by then.
X11Result<std::unique_ptr<X11WindowSystem>> X11WindowSystem::open(const std::string& display) {
    auto impl = std::make_unique<Impl>();
    auto connection = connect_display(display, &impl->screen);
    if (!connection) return std::unexpected(connection.error());
    impl->connection = std::move(*connection);
    xcb_connection_t* c = impl->c = impl->connection.get();
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The EWMH calls take a screen's number rather than its pointer, so the roots before the
    // chosen one are counted.
    for (; roots.rem && roots.data != impl->screen; xcb_screen_next(&roots)) ++impl->screen_number;

    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(c, &impl->ewmh);
    if (!cookies || !xcb_ewmh_init_atoms_replies(&impl->ewmh, cookies, nullptr)) {
        return x11_fail(X11ErrorCode::connection_failed, "cannot intern the EWMH atoms");
    }
    impl->ewmh_ready = true;
    impl->wm_state = intern_atom(c, "WM_STATE");

    // Both extensions are optional. Without X-Resource, process_of relies on window properties;
    // without XTest, send_keys answers `unsupported`. open succeeds either way.
    if (const auto* res = xcb_get_extension_data(c, &xcb_res_id); res && res->present) {
        XcbPtr<xcb_res_query_version_reply_t> version(
            xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
        // Versions 1.2 and 2.0 pass, 1.1 does not.
        impl->has_xres = version && (version->server_major > 1 || version->server_minor >= 2);
    }
    if (const auto* xtest = xcb_get_extension_data(c, &xcb_test_id); xtest && xtest->present) {
        XcbPtr<xcb_test_get_version_reply_t> version(
            xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
        impl->has_xtest = version != nullptr;
    }
    return std::unique_ptr<X11WindowSystem>(new X11WindowSystem(std::move(impl)));
}

// With a window manager, the window it names as active is returned as it stands. Otherwise the
// input focus decides; that may be on an inner window, so it is raised to its top-level first. The
// optional is empty when nothing is active.
X11Result<std::optional<WindowId>> X11WindowSystem::active_window() {
    impl_->drop_events();
    if (impl_->window_manager_present()) {
        xcb_window_t active = XCB_WINDOW_NONE;
        if (!xcb_ewmh_get_active_window_reply(&impl_->ewmh,
                                              xcb_ewmh_get_active_window(&impl_->ewmh, impl_->screen_number),
                                              &active, nullptr) ||
            active == XCB_WINDOW_NONE) {
            return std::nullopt;
        }
        return active;
    }
    XcbPtr<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));
    if (!focus) return std::unexpected(impl_->lost());
    // None and PointerRoot are special focus values, not windows. The root is left out as well:
    // client_top_level would search below it and could return a client that has no focus.
    if (focus->focus == XCB_WINDOW_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus->focus == impl_->screen->root) {
        return std::nullopt;
    }
    auto top = impl_->client_top_level(focus->focus);
    if (!top) return std::unexpected(top.error());
    return *top;
}

// Goes from the window's top-level along WM_TRANSIENT_FOR to the last owner. A dialog opened from
// a dialog of window A leads through the second dialog to A. Each owner is raised to its own
// top-level, since the property can name an inner window.
X11Result<WindowId> X11WindowSystem::top_level_of(WindowId window) {
    impl_->drop_events();
    auto top = impl_->client_top_level(window);
    if (!top) return std::unexpected(top.error());
    xcb_window_t current = *top;
    std::set<xcb_window_t> seen{current};
    for (int step = 0; step < kMaxTransientSteps; ++step) {
        auto owner = impl_->cardinal(current, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
        if (!owner) return std::unexpected(owner.error());
        if (!*owner || **owner == XCB_WINDOW_NONE || **owner == impl_->screen->root) break;
        auto next = impl_->client_top_level(**owner);
        if (!next) break;  // the owner is gone: the dialog is its own root owner
        // An owner seen before means a loop. If A and B name each other, a walk from A moves to B,
        // finds A again and returns B.
        if (!seen.insert(*next).second) break;
        current = *next;
    }
    return current;
}

X11Result<bool> X11WindowSystem::window_exists(WindowId window) {
    impl_->drop_events();
    xcb_generic_error_t* raw_error = nullptr;
    XcbPtr<xcb_get_window_attributes_reply_t> reply(
        xcb_get_window_attributes_reply(impl_->c, xcb_get_window_attributes(impl_->c, window), &raw_error));
    XcbPtr<xcb_generic_error_t> error(raw_error);
    if (reply) return true;
    // Only a bad-window error proves that the window is gone. Other failures stay errors, so a
    // lost connection does not look like a closed window.
    if (is_bad_window(error.get())) return false;
    return std::unexpected(impl_->lost());
}

X11Result<bool> X11WindowSystem::is_iconic(WindowId window) {
    impl_->drop_events();
    // WM_STATE is a property whose type is the atom WM_STATE itself, and its first word is the
    // state; hence the same atom twice.
    auto state = impl_->cardinal(window, impl_->wm_state, impl_->wm_state);
    if (!state) return std::unexpected(state.error());
    if (*state && **state == kIconicState) return true;
    // A window manager may leave WM_STATE at normal for a minimised window and mark it hidden in
    // _NET_WM_STATE instead, so that list is read as well.
    xcb_ewmh_get_atoms_reply_t net_state{};
    if (xcb_ewmh_get_wm_state_reply(&impl_->ewmh, xcb_ewmh_get_wm_state(&impl_->ewmh, window), &net_state,
                                    nullptr)) {
        bool hidden = false;
        for (std::uint32_t i = 0; i < net_state.atoms_len; ++i) {
            hidden = hidden || net_state.atoms[i] == impl_->ewmh._NET_WM_STATE_HIDDEN;
        }
        // Frees the reply that holds the atoms, so `hidden` has to be settled before this.
        xcb_ewmh_get_atoms_reply_wipe(&net_state);
        return hidden;
    }
    return false;
}

X11Status X11WindowSystem::restore(WindowId window) {
    impl_->drop_events();
    // Under ICCCM, mapping is how a client asks to leave the iconic state. On a window that is
    // already mapped the request changes nothing.
    XcbPtr<xcb_generic_error_t> error(xcb_request_check(impl_->c, xcb_map_window_checked(impl_->c, window)));
    if (is_bad_window(error.get())) return x11_fail(X11ErrorCode::no_window, "no such window");
    if (error || xcb_connection_has_error(impl_->c)) return std::unexpected(impl_->lost());
    // Window managers that keep minimised windows mapped ignore the map; all of them restore a
    // window they are asked to activate.
    if (impl_->window_manager_present()) return activate(window);
    return {};
}

// Existence is checked first because the requests in both branches are unchecked: an error for a
// missing window would only land in the event queue, where drop_events discards it.
X11Status X11WindowSystem::activate(WindowId window) {
    auto exists = window_exists(window);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return x11_fail(X11ErrorCode::no_window, "no such window");
    if (impl_->window_manager_present()) {
        auto current = active_window();
        // The source type is the one EWMH gives to pagers and similar tools, which act for the
        // user on other programs' windows. The last argument is the window active until now, or
        // none when that could not be learned.
        xcb_ewmh_request_change_active_window(
            &impl_->ewmh, impl_->screen_number, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
            current && *current ? **current : xcb_window_t{XCB_WINDOW_NONE});
    } else {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(impl_->c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        // Raised first, then focused. The Parent mode says where the focus goes if this window
        // later becomes unviewable.
        xcb_set_input_focus(impl_->c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    }
    // A round trip, so the request has reached the server when this returns.
    XcbPtr<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(impl_->c, xcb_get_input_focus(impl_->c), nullptr));
    if (!sync) return std::unexpected(impl_->lost());
    return {};
}

X11Result<WindowClass> X11WindowSystem::window_class(WindowId window) {
    impl_->drop_events();
    // Both names together are far below 1 KiB in every real program.
    auto reply = impl_->property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
    if (!reply) return std::unexpected(reply.error());
    WindowClass names;
    // An unset WM_CLASS has format 0 and gives two empty names rather than an error.
    if ((*reply)->format != 8) return names;
    std::string_view value(static_cast<const char*>(xcb_get_property_value(reply->get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply->get())));
    // The value is two strings, each ended by a zero byte: "term\0Term\0" gives instance "term"
    // and class "Term". Without a zero byte the whole value is the instance and the class stays
    // empty.
    const std::size_t end = value.find('\0');
    names.instance = std::string(value.substr(0, end));
    if (end != std::string_view::npos) {
        value.remove_prefix(end + 1);
        names.class_name = std::string(value.substr(0, value.find('\0')));
    }
    return names;
}

// Asks two sources in turn. X-Resource comes first, because there the server itself reports the
// process of a local client. _NET_WM_PID is written by the client and may come from another
// machine, so it is used only when the first source gives nothing, and together with a check of
// the host name.
X11Result<pid_t> X11WindowSystem::process_of(WindowId window) {
    // X-Resource answers for any id in a client's range, also one whose window is gone.
    auto exists = window_exists(window);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return x11_fail(X11ErrorCode::no_window, "no such window");
    if (impl_->has_xres) {
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        XcbPtr<xcb_res_query_client_ids_reply_t> reply(
            xcb_res_query_client_ids_reply(impl_->c, xcb_res_query_client_ids(impl_->c, 1, &spec), nullptr));
        if (reply) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                // An entry is read only if it is marked as a process id and carries at least one
                // word, as the reply can hold other kinds of id.
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1) {
                    return static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
                }
            }
        }
    }
    std::uint32_t pid = 0;
    if (!xcb_ewmh_get_wm_pid_reply(&impl_->ewmh, xcb_ewmh_get_wm_pid(&impl_->ewmh, window), &pid, nullptr) ||
        !pid) {
        return x11_fail(X11ErrorCode::not_found, "the window names no process");
    }
    // A process id from another host would name an unrelated process here.
    auto machine = impl_->property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 64);
    if (!machine) return std::unexpected(machine.error());
    // A window that names no machine is taken to be local, and its process id is returned.
    if ((*machine)->type != XCB_ATOM_NONE) {
        // One byte more than gethostname may fill stays zero, so `host` is terminated even when
        // the name is cut.
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host - 1);
        std::string_view named(static_cast<const char*>(xcb_get_property_value(machine->get())),
                               static_cast<std::size_t>(xcb_get_property_value_length(machine->get())));
        while (!named.empty() && named.back() == '\0') named.remove_suffix(1);
        if (named != host) return x11_fail(X11ErrorCode::not_found, "the window comes from another host");
    }
    return static_cast<pid_t>(pid);
}

// Reads the /proc link of the process, so the path comes from the kernel and not from the
// program's own arguments. Zero and negative ids are refused before a path is built.
X11Result<std::string> X11WindowSystem::executable_of(pid_t pid) {
    if (pid <= 0) return x11_fail(X11ErrorCode::invalid_argument, "not a process id");
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string path(PATH_MAX, '\0');
    while (true) {
        ssize_t length = readlink(link.c_str(), path.data(), path.size());
        if (length < 0) {
            if (errno == ENOENT || errno == ESRCH)
                return x11_fail(X11ErrorCode::not_found, "no such process");
            return x11_fail(X11ErrorCode::io, "cannot read " + link + ": " + std::strerror(errno));
        }
        // readlink neither terminates the text nor reports a cut. Only a result shorter than the
        // buffer is surely whole; one that fills it is read again with twice the room.
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            break;
        }
        path.resize(path.size() * 2);
    }
    // The kernel marks an executable that was replaced or removed since the process started.
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat info {};
    // The mark is removed only when no file has the full name, since a program may really be
    // called that. With no such file, "/opt/app (deleted)" becomes "/opt/app".
    if (path.ends_with(kDeleted) && lstat(path.c_str(), &info) != 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

pid_t X11WindowSystem::own_process() {
    return getpid();
}

// A snapshot of the keys held down now. Each pressed keycode is looked up in the keyboard mapping,
// and a symbol on any of its levels counts, so the result does not depend on whether shift is held
// too.
X11Result<KeyState> X11WindowSystem::key_state() {
    impl_->drop_events();
    xcb_connection_t* c = impl_->c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto mapping_cookie = xcb_get_keyboard_mapping(
        c, setup->min_keycode, static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
    // Both requests go out before either reply is awaited, which saves a round trip and keeps the
    // two answers close in time.
    auto keymap_cookie = xcb_query_keymap(c);
    XcbPtr<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c, mapping_cookie, nullptr));
    XcbPtr<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, keymap_cookie, nullptr));
    if (!mapping || !keymap) return std::unexpected(impl_->lost());

    KeyState state;
    const int per = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int count = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    // `per > 0` is tested first, so the division never has a zero divisor.
    for (int i = 0; per > 0 && i < count / per; ++i) {
        const int keycode = setup->min_keycode + i;
        // The keymap has one bit for each keycode: keycode 37 is bit 5 of byte 4.
        if (!(keymap->keys[keycode / 8] & (1 << (keycode % 8)))) continue;
        for (int level = 0; level < per; ++level) {
            switch (syms[i * per + level]) {
                case keysym::control_l:
                case keysym::control_r:
                    state.control = true;
                    break;
                case keysym::shift_l:
                case keysym::shift_r:
                    state.shift = true;
                    break;
                case keysym::alt_l:
                case keysym::alt_r:
                case keysym::meta_l:
                case keysym::meta_r:
                    state.alt = true;
                    break;
                case keysym::super_l:
                case keysym::super_r:
                    state.super = true;
                    break;
                case keysym::v_lower:
                case keysym::v_upper:
                    state.v = true;
                    break;
                default:
                    break;
            }
        }
    }
    return state;
}

// Turns all key names into keycodes before the first event is sent, so a key the keyboard lacks
// leaves nothing pressed. The mapping is fetched anew on each call and so follows a changed
// layout. The result can be smaller than the number of events.
X11Result<int> X11WindowSystem::send_keys(std::span<const KeyEvent> events) {
    impl_->drop_events();
    auto mapping = impl_->keyboard_mapping();
    if (!mapping) return std::unexpected(mapping.error());
    std::vector<std::pair<std::uint8_t, xcb_keycode_t>> keys;
    for (const KeyEvent& event : events) {
        auto keycode = impl_->keycode_of_key(mapping->get(), event.key);
        if (!keycode) return x11_fail(X11ErrorCode::not_found, "the keyboard lacks a key to press");
        keys.emplace_back(event.release ? XCB_KEY_RELEASE : XCB_KEY_PRESS, *keycode);
    }
    return impl_->send_keys(keys);
}

// Control goes down before v and comes up after it, so v is not struck alone. A result of 4 means
// that the whole stroke was accepted.
X11Result<int> X11WindowSystem::send_ctrl_v() {
    constexpr KeyEvent strokes[] = {
        {KeyName::control, false}, {KeyName::v, false}, {KeyName::v, true}, {KeyName::control, true}};
    return send_keys(strokes);
}

// The last two strokes of send_ctrl_v on their own, which can lift both keys after that call
// returned fewer than 4.
X11Result<int> X11WindowSystem::release_ctrl_v() {
    constexpr KeyEvent strokes[] = {{KeyName::v, true}, {KeyName::control, true}};
    return send_keys(strokes);
}

}  // namespace quorvel::x11
