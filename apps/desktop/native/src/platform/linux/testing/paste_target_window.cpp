/*
 * Starts the target programs as child processes that report through files in the session's home
 * folder, and answers every question by reading those files afresh, so no state is kept between
 * calls. Printing targets share one log per program: its first line names the window, later lines
 * are events. The terminal has two files instead, one for its window id and one for the bytes it
 * received. A caller has to ask window() again while it gives 0.
 */
#include "platform/linux/testing/paste_target_window.hpp"

#include <fstream>
#include <iterator>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::linux_desktop::testing {

namespace {

// A log that does not exist yet gives an empty list, since getline fails at once on an unopened
// stream.
std::vector<std::string> lines_of(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client top-level (the window with WM_STATE) that `window` lies in, or 0.
xcb_window_t top_level_of(x11::testing::XClient& x, xcb_window_t window) {
    const xcb_atom_t wm_state = x.atom("WM_STATE");
    // Climbs parent by parent, because WINDOWID names a window inside xterm's top-level, while a
    // window manager's frame may lie above it.
    while (window != 0 && window != x.root()) {
        x11::XcbPtr<xcb_get_property_reply_t> state(xcb_get_property_reply(
            x.c(), xcb_get_property(x.c(), 0, window, wm_state, wm_state, 0, 1), nullptr));
        // A missing property comes back with type None, so the type alone tells whether WM_STATE
        // is there.
        if (state && state->type == wm_state) return window;
        x11::XcbPtr<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x.c(), xcb_query_tree(x.c(), window), nullptr));
        if (!tree) return 0;
        window = tree->parent;
    }
    return 0;
}

}  // namespace

PrintingTarget::PrintingTarget(DesktopSession& session, const char* program, const std::string& name)
    : log_(session.home() / (name + ".log")) {
    // The name is both the program's argument and the stem of its log file.
    child_ = Child::start({program, name}, {}, log_.string());
}

std::vector<std::string> PrintingTarget::lines() const {
    return lines_of(log_);
}

xcb_window_t PrintingTarget::window() const {
    auto all = lines();
    // "window 4194311" gives 4194311: the prefix is 7 characters long.
    return all.empty() || !all[0].starts_with("window ") ? 0 : std::stoul(all[0].substr(7));
}

PasteTarget::PasteTarget(DesktopSession& session)
    : PrintingTarget(session, QUORVEL_PASTE_TARGET, "quorvel-paste-target") {}

std::vector<std::string> PasteTarget::pasted() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
        // Matched without the colon, so that "pasted nothing" counts too.
        if (line.starts_with("pasted")) out.push_back(line);
    }
    return out;
}

GtkEntryTarget::GtkEntryTarget(DesktopSession& session)
    : PrintingTarget(session, QUORVEL_GTK_PASTE_TARGET, "quorvel-gtk-paste-target") {}

std::string GtkEntryTarget::text() const {
    std::string latest;
    for (const std::string& line : lines()) {
        if (line.starts_with("text: ")) latest = line.substr(6);
    }
    return latest;
}

// After the script, sh takes "sh" as $0 and the two paths as $1 and $2. The id is written to a
// ".part" file and renamed, so window() cannot read half a number, and it appears only after stty
// has set raw mode.
TerminalTarget::TerminalTarget(DesktopSession& session)
    : session_(session),
      window_file_(session.home() / "xterm-window"),
      received_file_(session.home() / "xterm-received") {
    // The shell names the terminal's window, then hands every byte on untouched: no line editing,
    // no echo, no signals for control characters.
    child_ = Child::start(
        {"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-title", "quorvel-xterm", "-e", "sh", "-c",
         R"(stty raw -echo && printf %s "$WINDOWID" > "$1.part" && mv "$1.part" "$1"; exec cat > "$2")", "sh",
         window_file_.string(), received_file_.string()},
        {}, (session.home() / "xterm.log").string());
}

xcb_window_t TerminalTarget::window() const {
    const std::string named = file_text(window_file_);
    if (named.empty()) return 0;
    return top_level_of(session_.x(), static_cast<xcb_window_t>(std::stoul(named)));
}

std::string TerminalTarget::received() const {
    return file_text(received_file_);
}

xcb_window_t active_window(x11::testing::XClient& x) {
    x11::XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        x.c(), xcb_get_property(x.c(), 0, x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    // The length is in bytes: an unset property gives 0, a window id takes 4.
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return 0;
    return *static_cast<xcb_window_t*>(xcb_get_property_value(reply.get()));
}

}  // namespace quorvel::linux_desktop::testing
