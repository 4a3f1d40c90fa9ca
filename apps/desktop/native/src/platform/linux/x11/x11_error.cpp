/*
 * Turns X11 error codes into fixed text for logs and test messages.
 */
#include "platform/linux/x11/x11_error.hpp"

namespace quorvel::x11 {

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them. Each text is spelled exactly like its enumerator, so renaming one means changing both.
std::string_view name_of(X11ErrorCode code) {
    // There is no default case, which lets compilers that check enum switches warn when a new code
    // has no text here.
    switch (code) {
        case X11ErrorCode::connection_failed:
            return "connection_failed";
        case X11ErrorCode::connection_lost:
            return "connection_lost";
        case X11ErrorCode::shut_down:
            return "shut_down";
        case X11ErrorCode::wrong_thread:
            return "wrong_thread";
        case X11ErrorCode::busy:
            return "busy";
        case X11ErrorCode::invalid_argument:
            return "invalid_argument";
        case X11ErrorCode::no_owner:
            return "no_owner";
        case X11ErrorCode::refused:
            return "refused";
        case X11ErrorCode::no_answer:
            return "no_answer";
        case X11ErrorCode::mismatched_answer:
            return "mismatched_answer";
        case X11ErrorCode::wrong_property:
            return "wrong_property";
        case X11ErrorCode::wrong_type:
            return "wrong_type";
        case X11ErrorCode::too_large:
            return "too_large";
        case X11ErrorCode::stalled:
            return "stalled";
        case X11ErrorCode::too_slow:
            return "too_slow";
        case X11ErrorCode::owner_changed:
            return "owner_changed";
        case X11ErrorCode::owner_gone:
            return "owner_gone";
        case X11ErrorCode::no_window:
            return "no_window";
        case X11ErrorCode::unsupported:
            return "unsupported";
        case X11ErrorCode::not_found:
            return "not_found";
        case X11ErrorCode::io:
            return "io";
        case X11ErrorCode::invalid_text:
            return "invalid_text";
        case X11ErrorCode::invalid_format:
            return "invalid_format";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace quorvel::x11
