#pragma once
// Small owners and helpers around libxcb, shared by the clipboard and the window system.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A reply or error that libxcb allocated with malloc.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Opens `display` (empty: $DISPLAY) and finds the screen it names.
X11Result<XcbConnection> connect_display(const std::string& display, xcb_screen_t** screen);

// Interns every name with one round trip for all of them; a name the server refuses gives XCB_NONE.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* c, const std::vector<std::string_view>& names);

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name);

// The name of an atom, or empty when the atom does not exist.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom);

}  // namespace quorvel::x11
