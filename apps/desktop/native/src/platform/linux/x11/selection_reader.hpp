#pragma once
// One conversion of CLIPBOARD at a time, driven by the clipboard thread's events and clock.
//
// Each conversion asks on a window of its own, created for it and destroyed when it ends, so a late
// answer or chunk from an owner we gave up on can never be mistaken for the next conversion's.
#include <xcb/xcb.h>

#include <functional>
#include <optional>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/selection_atoms.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

struct ConvertedData {
    Bytes bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
};

class SelectionReader {
  public:
    using Done = std::function<void(X11Result<ConvertedData>)>;

    SelectionReader(xcb_connection_t* c, xcb_window_t root, const SelectionAtoms& atoms);
    ~SelectionReader();

    bool busy() const { return phase_ != Phase::idle; }

    // Asks the owner for `target`, whose data must come in items of `format` bits (8 or 32).
    // `done` is called exactly once, on this thread, also when the conversion is cancelled.
    void start(xcb_atom_t target, std::uint8_t format, const ReadLimits& limits, Done done);

    void handle_selection_notify(const xcb_selection_notify_event_t& event);
    void handle_property_notify(const xcb_property_notify_event_t& event);
    // CLIPBOARD's owner changed (XFixes subtype); the data in flight is no longer the clipboard's.
    void handle_owner_change(std::uint8_t subtype);
    void handle_time(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const;
    void cancel(X11Error error);

  private:
    enum class Phase { idle, awaiting_answer, receiving_incr };
    struct Probe {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::uint8_t format = 0;
        std::size_t size = 0;
    };

    X11Result<Probe> probe_property();
    X11Result<Bytes> fetch_property(std::size_t size);
    void take_answer();
    void take_chunk();
    void finish(X11Result<ConvertedData> result);

    xcb_connection_t* c_;
    xcb_window_t root_;
    SelectionAtoms atoms_;
    Phase phase_ = Phase::idle;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t target_ = XCB_ATOM_NONE;
    std::uint8_t format_ = 8;
    ReadLimits limits_;
    Clock::time_point total_deadline_{};
    Clock::time_point step_deadline_{};
    ConvertedData data_;
    Done done_;
};

}  // namespace quorvel::x11
