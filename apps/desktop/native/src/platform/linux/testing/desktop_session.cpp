/*
 * Builds a private desktop for the test process and gives tests ways to look at it and act on it.
 * Start-up sets the environment first, since the keyring daemon, the X server and the programs
 * started later inherit it, and connects the X client last. Window facts come from xcb queries or
 * xdotool, pixels from GDK, and page results from WebKit. There are two ways to wait: wait_until
 * only sleeps between looks, which suits other processes and threads, while pump_main_loop_until
 * also dispatches GLib events, which an in-process page needs in order to answer.
 */
#include "platform/linux/testing/desktop_session.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace quorvel::linux_desktop::testing {

namespace {

// The name in the reply has no terminating zero, so its length is passed along. xcb replies belong
// to the caller and are released with free. No reply gives an empty name.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
    if (!reply) return {};
    std::string name(xcb_get_atom_name_name(reply),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
    free(reply);
    return name;
}

// WM_CLASS holds two zero-terminated strings, instance and class, in one value. The inner zeros
// stay in the result, so callers must search it and not compare it whole. A window without the
// property still gets a reply, of length zero, which counts as nothing.
std::optional<std::string> wm_class(xcb_connection_t* c, xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (!reply) return std::nullopt;
    std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    free(reply);
    if (value.empty()) return std::nullopt;
    return value;
}

// Walks the tree depth first, each window before its children, leaving out the starting window.
// The whole tree is needed because a window manager may put a top-level inside a frame, so that it
// is no direct child of the root. A window that vanishes during the walk gives no reply and ends
// only its own branch.
void collect(xcb_connection_t* c, xcb_window_t window, std::vector<xcb_window_t>& out) {
    auto* reply = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!reply) return;
    xcb_window_t* children = xcb_query_tree_children(reply);
    int n = xcb_query_tree_children_length(reply);
    for (int i = 0; i < n; ++i) {
        out.push_back(children[i]);
        collect(c, children[i], out);
    }
    free(reply);
}

// Whether a program on the session bus holds `name` (asking starts none).
bool name_has_owner(GDBusConnection* bus, const char* name) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
    // A failed call, or one that takes over 10 seconds, counts as no owner, so the polling caller
    // asks again.
    if (!reply) {
        g_clear_error(&failure);
        return false;
    }
    // "b" writes a gboolean, which is as wide as an int; a C++ bool would be too small to receive
    // it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The keyring daemon claims the Secret Service's name a moment after its starter has returned;
// a program that asks before would have the bus start another daemon, on another home's keyrings.
bool wait_for_secret_service(std::chrono::milliseconds limit) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool claimed = wait_until([&] { return name_has_owner(bus, "org.freedesktop.secrets"); }, limit);
    g_object_unref(bus);
    return claimed;
}

}  // namespace

// `error` must point to a string, as failures write to it unchecked. Every early return destroys
// the half-built session, whose destructor stops what has started and removes the home folder.
std::unique_ptr<DesktopSession> DesktopSession::start(std::string* error) {
    // The constructor is private, so make_unique could not call it.
    std::unique_ptr<DesktopSession> session(new DesktopSession());
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-desktop-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so `pattern` is the folder's path
    // afterwards. home_ is set only after that, and the destructor deletes nothing when no folder
    // was made.
    if (!mkdtemp(pattern.data())) {
        *error = "no temporary folder";
        return nullptr;
    }
    session->home_ = pattern;
    // The XDG runtime folder must be open to its owner alone, hence mode 0700 below.
    auto runtime = session->home_ / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // These change the whole process, replacing earlier values, and must come before anything that
    // reads them or inherits them.
    setenv("HOME", session->home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (session->home_ / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (session->home_ / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (session->home_ / ".cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start in every program
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) {
        *error = "no session bus: run the tests under dbus-run-session";
        return nullptr;
    }
    // Unlocks (and on first use creates) the login keyring under the fresh home; the daemon lives
    // as long as the session bus.
    auto keyring = x11::testing::run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                                             "test-password", 60s);
    if (keyring.exit_code != 0) {
        *error = "gnome-keyring-daemon did not start: " + keyring.err;
        return nullptr;
    }
    if (!wait_for_secret_service(60s)) {
        *error = "gnome-keyring-daemon did not take the Secret Service's name on the session bus";
        return nullptr;
    }
    // The window manager is needed for activating windows with xdotool and for _NET_WM_STATE. On
    // failure the X session has been given `error` to fill in.
    session->x_session_ = x11::testing::XSession::start({.window_manager = true}, error);
    if (!session->x_session_) return nullptr;
    session->client_ = std::make_unique<x11::testing::XClient>(session->x_session_->display());
    return session;
}

// The client disconnects before its server stops, and the folder goes last. Setting
// QUORVEL_KEEP_TEST_HOME to any value keeps the folder for a look afterwards. The error_code form
// of remove_all reports a file it cannot delete without throwing from the destructor.
DesktopSession::~DesktopSession() {
    client_.reset();
    x_session_.reset();
    std::error_code ignored;
    if (!home_.empty() && !getenv("QUORVEL_KEEP_TEST_HOME")) std::filesystem::remove_all(home_, ignored);
}

std::filesystem::path DesktopSession::data_folder() const {
    // Must agree with the XDG_DATA_HOME that start() sets, which is the part before the last
    // folder.
    return home_ / ".local/share/com.quorvel.desktop";
}

Child DesktopSession::launch(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<std::string> argv{program_path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Returns while the program is still running; log_text() reads the same file by the same name.
    return Child::start(argv, {}, (home_ / log).string());
}

ProgramResult DesktopSession::run(const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
    std::vector<std::string> argv{program_path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return x11::testing::run_program(argv, {}, limit);
}

std::vector<std::string> visible_windows_titled(const std::string& title) {
    // xdotool takes a regular expression. The anchors keep "Quorvel" from matching a longer title,
    // and special characters in `title` act as pattern characters. With no match the output is
    // empty, and so is the list.
    auto found = x11::testing::run_program(
        {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, {}, 10s);
    std::vector<std::string> windows;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) windows.push_back(line);
    return windows;
}

namespace {

// Whether the window shows its own background near its top-left corner: a few pixels of one colour,
// neither the black nor the white of the server's bare screen.
bool painted(x11::testing::XClient& x, xcb_window_t window) {
    // Turns the window's point (6, 6) into screen coordinates, since the pixels are read from the
    // root window. For a window at (100, 50) the sample covers columns 106 to 108 and rows 56 to
    // 58.
    auto* place = xcb_translate_coordinates_reply(
        x.c(), xcb_translate_coordinates(x.c(), window, x.root(), 6, 6), nullptr);
    if (!place) return false;
    const int left = place->dst_x, top = place->dst_y;
    free(place);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left, top, 3, 3);
    if (!pixels) return false;
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    // Rows may be padded and pixels may carry alpha, so addresses use the stride and channel
    // count; only the three colour bytes are compared.
    const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
    auto colour = [&](int column, int row) {
        const guchar* p = data + row * stride + column * channels;
        return std::array<guchar, 3>{p[0], p[1], p[2]};
    };
    const auto first = colour(0, 0);
    // All nine pixels must equal the first. A half-drawn corner gives false, and the caller looks
    // again.
    bool even = first != std::array<guchar, 3>{0, 0, 0} && first != std::array<guchar, 3>{255, 255, 255};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) even = even && colour(column, row) == first;
    g_object_unref(pixels);
    return even;
}

}  // namespace

// run_program blocks until the program ends, so it runs on a second thread while this one finds,
// photographs and closes the dialog.
DesktopSession::FailedStart DesktopSession::run_failing_start(const std::vector<std::string>& argv,
                                                              const std::string& shot) {
    FailedStart out;
    std::atomic<bool> ended = false;
    std::thread program([&] {
        // Written before `ended` is set and read only after the join, so the result needs no lock.
        out.result = x11::testing::run_program(argv, {}, 180s);
        ended = true;
    });
    // The panel of a failed start is never mapped, so the one mapped "Quorvel" is the dialog.
    std::string dialog;
    // Also stops when the program ends, so one that fails without a dialog does not use up the 120
    // seconds. `dialog` tells the two outcomes apart.
    wait_until(
        [&] {
            auto windows = visible_windows_titled("Quorvel");
            if (!windows.empty()) dialog = windows.front();
            return !dialog.empty() || ended;
        },
        120s);
    // GDK must be initialised before painted() and save_screenshot() can read the root window.
    if (!dialog.empty() && gtk_init_check(nullptr, nullptr)) {
        const auto window = static_cast<xcb_window_t>(std::stoul(dialog));
        // The end of the program cuts the wait short, and the second test of `ended` keeps that
        // from counting as a painted dialog.
        const bool shown = wait_until([&] { return painted(x(), window) || ended; }, 60s) && !ended;
        // Taken even when painting was not seen, so a failed test still leaves a picture.
        out.screenshot = save_screenshot(shot);
        // Closed as a user would, with Escape in the focused dialog; until the program has ended.
        const bool closed = wait_until(
            [&] {
                // Each round activates the dialog again before the key, because Escape goes to the
                // focused window and an earlier one may have missed it. The program then has 2
                // seconds to end before the next try.
                x11::testing::run_program({"xdotool", "windowactivate", "--sync", dialog}, {}, 10s);
                x11::testing::run_program({"xdotool", "key", "--clearmodifiers", "Escape"}, {}, 10s);
                return wait_until([&] { return ended.load(); }, 2s);
            },
            120s);
        out.dialog = shown && closed;
    }
    // The thread writes to locals of this function, so it must finish before they go. This also
    // covers the case without a dialog, where waiting is bounded by the 180 seconds given to
    // run_program.
    program.join();
    return out;
}

// A log that does not exist reads as empty text.
std::string DesktopSession::log_text(const std::string& log) const {
    std::ifstream in(home_ / log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<PanelWindowState> find_panel(x11::testing::XClient& x) {
    xcb_connection_t* c = x.c();
    std::vector<xcb_window_t> windows;
    collect(c, x.root(), windows);
    for (xcb_window_t window : windows) {
        auto cls = wm_class(c, window);
        // A search, because the value has the form instance, zero, class, zero. The first match in
        // tree order is the one reported.
        if (!cls || cls->find("com.quorvel.desktop") == std::string::npos) continue;
        PanelWindowState state;
        state.window = window;
        // The window may vanish between these queries. A missing reply leaves the defaults: not
        // viewable, size zero, no states.
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        if (attributes) {
            // Viewable means that the window and all its ancestors are mapped; a mapped window
            // inside an unmapped frame does not count.
            state.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attributes);
        }
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (geometry) {
            state.width = geometry->width;
            state.height = geometry->height;
            free(geometry);
        }
        xcb_atom_t net_wm_state = x.atom("_NET_WM_STATE");
        auto* property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, net_wm_state, XCB_ATOM_ATOM, 0, 64), nullptr);
        if (property) {
            auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(property));
            // The length is in bytes and an atom takes four, so 8 bytes are two states. The
            // request reads at most 64 atoms.
            int n = xcb_get_property_value_length(property) / 4;
            for (int i = 0; i < n; ++i) state.net_wm_state.push_back(atom_name(c, atoms[i]));
            free(property);
        }
        return state;
    }
    return std::nullopt;
}

// The condition is asked once more after the deadline, so it runs at least once even with a limit
// of zero, and a change during the last sleep still counts. A slow condition can overrun the
// limit, which is checked only between calls.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Needs GTK initialised. A repeated name overwrites the earlier picture, and an empty path means
// that reading the screen or saving failed.
std::filesystem::path save_screenshot(const std::string& name) {
    std::filesystem::path folder = QUORVEL_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    auto path = folder / (name + ".png");
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!pixels) return {};
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
    g_clear_error(&error);
    g_object_unref(pixels);
    return saved ? path : std::filesystem::path{};
}

bool pump_main_loop_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        // The call does not block. It sleeps only when nothing was ready, so pending events run
        // without delay and the condition is checked between iterations.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// The body becomes an async function, so it may use await and must return its result: "return 1 +
// 1;" gives 2, and a returned string keeps its JSON quotes. The wrapper is one line, so a body
// ending in a // comment would swallow the rest of it. A syntax error stops the wrapper itself
// from running and is reported as "script failed".
std::string run_in_page(WebKitWebView* view, const std::string& body) {
    std::string wrapped =
        "try { return JSON.stringify(await (async () => {" + body +
        "})()); } catch (e) { return JSON.stringify('rejected: ' + String(e && e.message || e)); }";
    struct Outcome {
        bool done = false;
        std::string text;
    };
    // The answer may come after we gave up waiting; it then lands in memory that is still alive.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer raw) {
            // Takes over the heap-held pointer made for this call, so it is released on both the
            // value and the error path.
            std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(raw));
            Outcome& out = **holder;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out.text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                out.text = std::string("script failed: ") + (error ? error->message : "?");
                g_clear_error(&error);
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    pump_main_loop_until([&] { return outcome->done; }, 60s);
    // Like "script failed", this text has no JSON quotes, which sets it apart from a string the
    // page returned.
    return outcome->done ? outcome->text : "no answer";
}

}  // namespace quorvel::linux_desktop::testing
