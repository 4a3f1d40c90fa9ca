#pragma once
// Serves one selection (CLIPBOARD, or PRIMARY for a paste into a terminal) while one of our writes
// owns it: TARGETS, TIMESTAMP, MULTIPLE and each target, large data through INCR, to any number of
// requestors at once. A requestor that stops
// acknowledging chunks, or whose window goes away, loses its transfer; nothing here waits on it.
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/selection_atoms.hpp"

namespace quorvel::x11 {

struct Offer {
    std::vector<std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> targets;
};

class SelectionServer {
  public:
    SelectionServer(xcb_connection_t* c, xcb_window_t owner, xcb_atom_t selection,
                    const SelectionAtoms& atoms, std::chrono::milliseconds step_timeout);

    xcb_atom_t selection() const { return selection_; }

    // A write is taking the selection with this offer. Until the XFixes notification of that change
    // arrives (acquired), a SelectionClear is about an earlier ownership and is ignored.
    void set_offer(std::shared_ptr<const Offer> offer);
    void acquired(xcb_timestamp_t time);

    // True when it took our current offer away.
    bool handle_clear(const xcb_selection_clear_event_t& event);
    void handle_request(const xcb_selection_request_event_t& event);
    void handle_property_notify(const xcb_property_notify_event_t& event);
    void handle_destroy(xcb_window_t window);
    void handle_time(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const;

    std::size_t transfers() const { return transfers_.size(); }

  private:
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };

    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property);
    bool convert_multiple(xcb_window_t requestor, xcb_atom_t property);
    void start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                        std::shared_ptr<const Bytes> data);
    void end_transfer(std::size_t index);
    bool is_ours(xcb_window_t window) const;

    xcb_connection_t* c_;
    xcb_window_t owner_;
    xcb_atom_t selection_;
    SelectionAtoms atoms_;
    std::chrono::milliseconds step_timeout_;
    std::size_t chunk_bytes_;
    std::shared_ptr<const Offer> offer_;
    bool pending_ = false;
    xcb_timestamp_t acquired_at_ = XCB_CURRENT_TIME;
    std::vector<Transfer> transfers_;
};

}  // namespace quorvel::x11
