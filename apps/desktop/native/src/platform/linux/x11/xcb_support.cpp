/*
 * Opens xcb connections and translates between atoms and their names, with owning pointers that
 * free replies and close connections on every return path.
 */
#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11 {

X11Result<XcbConnection> connect_display(const std::string& display, xcb_screen_t** screen) {
    int screen_number = 0;
    XcbConnection c(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
    // xcb_connect gives a connection object even when it fails, so the error state has to be asked
    // for as well.
    if (!c || xcb_connection_has_error(c.get())) {
        return x11_fail(X11ErrorCode::connection_failed, "cannot open display '" + display + "'");
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // For screen 1 this steps once; rem reaches 0 when the number lies past the last screen.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return x11_fail(X11ErrorCode::connection_failed, "display has no such screen");
    *screen = it.data;
    return c;
}

std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, const std::vector<std::string_view>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    // All requests go out before the first reply is read, which keeps it to one round trip.
    for (std::string_view name : names) {
        cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(names.size());
    for (auto cookie : cookies) {
        XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        // A failed name still takes its place, so atoms[i] belongs to names[i].
        atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return atoms;
}

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name) {
    return intern_atoms(c, {name}).front();
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

}  // namespace quorvel::x11
