#pragma once
// Failures of the X11 layer: one code per way an X11 action can fail, so the caller can map each to
// its own text, and a short English detail for logs and tests.
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::x11 {

enum class X11ErrorCode {
    // The connection
    connection_failed,  // the display could not be opened, or a required extension is missing
    connection_lost,    // the X connection broke; nothing on it works any more
    shut_down,          // the clipboard was shut down while the call was pending
    wrong_thread,       // called from the clipboard thread itself (a callback), which would deadlock
    busy,               // another conversion is still running on the clipboard thread
    invalid_argument,   // the caller's input was refused (empty or reserved target name, duplicate)

    // Reading the selection
    no_owner,           // nobody owns CLIPBOARD
    refused,            // the owner answered without data (it does not offer the target)
    no_answer,          // the owner did not answer within the answer timeout
    mismatched_answer,  // the owner answered for another selection or target
    wrong_property,     // the answer names a property other than ours, or one that is not set
    wrong_type,         // data of the wrong format (not 8-bit, targets that are not atoms, bad INCR header)
    too_large,          // over the caller's byte cap, announced or while receiving
    stalled,            // an INCR transfer sent no next chunk within the step timeout
    too_slow,           // the whole conversion ran past its total timeout
    owner_changed,      // another owner took CLIPBOARD during the conversion
    owner_gone,         // the owner's window was destroyed or its client closed during the conversion

    // The window system
    no_window,    // the window does not exist
    unsupported,  // the server or window manager lacks what the action needs (EWMH, XTest, X-Resource)
    not_found,    // no process id, no keycode for a key
    io,           // reading /proc failed

    // Format conversion
    invalid_text,    // text that is not valid UTF-8 or UTF-16
    invalid_format,  // a malformed "HTML Format" block or bitmap
};

struct X11Error {
    X11ErrorCode code = X11ErrorCode::connection_lost;
    std::string detail;
    friend bool operator==(const X11Error&, const X11Error&) = default;
};

template <class T>
using X11Result = std::expected<T, X11Error>;

using X11Status = std::expected<void, X11Error>;

// The code's own name ("no_answer"), for logs and test messages.
std::string_view name_of(X11ErrorCode code);

inline std::unexpected<X11Error> x11_fail(X11ErrorCode code, std::string detail = {}) {
    return std::unexpected(X11Error{code, std::move(detail)});
}

}  // namespace quorvel::x11
