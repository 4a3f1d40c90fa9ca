#pragma once
// The X11 CLIPBOARD selection on its own XCB connection and its own thread ("x11-clipboard"), and
// PRIMARY when a write is to be pasted from there too.
//
// The thread watches CLIPBOARD through XFixes, converts the selection for readers, and owns it
// for our writes, serving every requestor. Every wait on another client is bounded, so a slow,
// huge or broken owner or requestor can never hang the program.
//
// Threading: every public member may be called from any thread except the clipboard thread
// itself (where the callbacks run); conversions are done one at a time, and a second reader
// waits for the first. The callbacks run on the clipboard thread and must return quickly
// without calling back into this object (such a call fails with wrong_thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/x11/bytes.hpp"
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

using WindowId = std::uint32_t;

struct ClipboardOwner {
    enum class Kind { none, ours, foreign };
    Kind kind = Kind::none;
    WindowId window = 0;  // the owner's window; 0 for none
    friend bool operator==(const ClipboardOwner&, const ClipboardOwner&) = default;
};

// The change counter and the owner, as of the same change. The counter starts at 1, advances by
// one on every change of CLIPBOARD's owner (also our own writes), wraps past 0 without taking it,
// and so can be compared like a clipboard sequence number.
struct ClipboardState {
    std::uint32_t counter = 1;
    ClipboardOwner owner;
};

// The limits of one conversion, all chosen by the caller.
struct ReadLimits {
    std::chrono::milliseconds answer_timeout{0};  // from the request to the owner's answer
    std::chrono::milliseconds step_timeout{0};    // between two chunks of an INCR transfer
    std::chrono::milliseconds total_timeout{0};   // the whole conversion
    std::size_t max_bytes = 0;                    // the data, enforced while it arrives
};

// What a write left behind: the counter right after our change, and whether we still owned
// CLIPBOARD then (false when someone took it back at once).
struct WriteReceipt {
    std::uint32_t counter = 0;
    bool owned = false;
};

struct ClipboardOptions {
    std::string display;  // empty: $DISPLAY
    // How long a requestor may take to acknowledge one chunk of an INCR transfer we serve before
    // the transfer is dropped.
    std::chrono::milliseconds serve_step_timeout{0};
    // After each owner change, with the counter and owner it brought.
    std::function<void(const ClipboardState& state)> on_change;
    std::function<void()> on_ownership_lost;  // another client took over our write
};

class X11Clipboard {
  public:
    // Connects, creates the owner window, selects the XFixes notifications and starts the thread.
    static X11Result<std::unique_ptr<X11Clipboard>> start(ClipboardOptions options);
    // Stops and joins the thread. No call may be in flight.
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    ClipboardState state() const;

    // The window that owns CLIPBOARD after our writes.
    WindowId window() const;

    // The targets the owner offers (TARGETS), with TARGETS, MULTIPLE and TIMESTAMP left out.
    X11Result<std::vector<std::string>> read_targets(const ReadLimits& limits);

    // One target's data, through INCR when the owner sends it so.
    X11Result<Bytes> read_target(std::string_view target, const ReadLimits& limits);

    // Takes CLIPBOARD with these targets (besides TARGETS, TIMESTAMP and MULTIPLE, which are always
    // served). Names must be non-empty, unique and not those three.
    X11Result<WriteReceipt> write(std::vector<TargetData> targets);

    // Takes PRIMARY with these targets, as write() takes CLIPBOARD: terminals paste PRIMARY with
    // Shift+Insert. It leaves the clipboard's state alone (no count, no owner change, nothing
    // reported when another client takes PRIMARY back). True when we owned PRIMARY afterwards.
    X11Result<bool> write_primary(std::vector<TargetData> targets);

  private:
    struct Impl;
    explicit X11Clipboard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::x11
