#pragma once
// What the clipboard thread's reader and server share: the connection and the atoms they use.
#include <xcb/xcb.h>

#include <chrono>

namespace quorvel::x11 {

using Clock = std::chrono::steady_clock;

struct SelectionAtoms {
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t timestamp = XCB_ATOM_NONE;
    xcb_atom_t multiple = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t atom_pair = XCB_ATOM_NONE;
    xcb_atom_t transfer_property = XCB_ATOM_NONE;  // where owners put the data we ask for
};

}  // namespace quorvel::x11
