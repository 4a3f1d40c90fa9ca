/*
 * Asks the clipboard's owner for one target and collects the answer as a small state machine.
 * start() creates a window and sends the request; after that the caller feeds in events and the
 * time, and must wake by deadline(). An answer either arrives whole in a property or announces an
 * INCR transfer, whose chunks are fetched one by one. Success and failure of a running conversion
 * both leave through finish(), which resets the state before it hands the result to the callback.
 */
#include "platform/linux/x11/selection_reader.hpp"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11 {
namespace {

// Property data is fetched in slices of this many bytes (a multiple of 4, as offsets are in
// 32-bit units), so a large answer never needs one huge reply on top of the buffer it goes into.
constexpr std::size_t kSliceBytes = 1 << 20;

}  // namespace

// The connection is borrowed: it is not closed here and must outlive the reader.
SelectionReader::SelectionReader(xcb_connection_t* c, xcb_window_t root, const SelectionAtoms& atoms)
    : c_(c), root_(root), atoms_(atoms) {}

SelectionReader::~SelectionReader() {
    if (window_ != XCB_WINDOW_NONE) xcb_destroy_window(c_, window_);
}

// When a conversion is already running, the new callback gets the busy error at once and the
// running one is left alone. Otherwise this returns without waiting for the owner.
void SelectionReader::start(xcb_atom_t target, std::uint8_t format, const ReadLimits& limits, Done done) {
    if (busy()) {
        done(x11_fail(X11ErrorCode::busy, "a conversion is already running"));
        return;
    }
    window_ = xcb_generate_id(c_);
    // The values must follow the order of the mask bits, override-redirect before event mask.
    // Without the property events, the chunks of an INCR transfer would go unnoticed.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_convert_selection(c_, window_, atoms_.clipboard, target, atoms_.transfer_property, XCB_CURRENT_TIME);
    xcb_flush(c_);
    phase_ = Phase::awaiting_answer;
    target_ = target;
    format_ = format;
    limits_ = limits;
    data_ = {};
    done_ = std::move(done);
    // Both limits count from the same moment. With an answer limit of 5 s and a total of 20 s,
    // deadline() first gives 5 s.
    const auto now = Clock::now();
    total_deadline_ = now + limits.total_timeout;
    step_deadline_ = now + limits.answer_timeout;
}

void SelectionReader::handle_selection_notify(const xcb_selection_notify_event_t& event) {
    // An answer to a conversion that has ended names its destroyed window and is dropped here.
    if (phase_ != Phase::awaiting_answer || event.requestor != window_) return;
    if (event.selection != atoms_.clipboard || event.target != target_) {
        finish(x11_fail(X11ErrorCode::mismatched_answer, "the answer is for another selection or target"));
    } else if (event.property == XCB_ATOM_NONE) {
        finish(x11_fail(X11ErrorCode::refused, "the owner has no such target"));
    } else if (event.property != atoms_.transfer_property) {
        finish(x11_fail(X11ErrorCode::wrong_property, "the answer names another property"));
    } else {
        take_answer();
    }
}

// Acts on new values only, since our own deletions raise events on this window too. The event for
// the owner's first write comes before its answer, while the phase is still awaiting_answer, and
// is ignored.
void SelectionReader::handle_property_notify(const xcb_property_notify_event_t& event) {
    if (phase_ != Phase::receiving_incr || event.window != window_ ||
        event.atom != atoms_.transfer_property || event.state != XCB_PROPERTY_NEW_VALUE) {
        return;
    }
    take_chunk();
}

void SelectionReader::handle_owner_change(std::uint8_t subtype) {
    if (!busy()) return;
    if (subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
        finish(x11_fail(X11ErrorCode::owner_changed, "another owner took the clipboard"));
    } else {
        finish(x11_fail(X11ErrorCode::owner_gone, "the owner went away"));
    }
}

void SelectionReader::handle_time(Clock::time_point now) {
    if (!busy()) return;
    // The total limit is tested first, so a conversion past both limits ends as too_slow.
    if (now >= total_deadline_) {
        finish(x11_fail(X11ErrorCode::too_slow, "the conversion ran past its total time"));
    } else if (now >= step_deadline_) {
        if (phase_ == Phase::awaiting_answer) {
            finish(x11_fail(X11ErrorCode::no_answer, "the owner did not answer"));
        } else {
            finish(x11_fail(X11ErrorCode::stalled, "the owner stopped sending"));
        }
    }
}

std::optional<Clock::time_point> SelectionReader::deadline() const {
    if (!busy()) return std::nullopt;
    return std::min(total_deadline_, step_deadline_);
}

void SelectionReader::cancel(X11Error error) {
    if (busy()) finish(std::unexpected(std::move(error)));
}

// Waits for a round trip to the server. With zero bytes asked for, bytes_after is the full size. A
// property that is not set still gives a reply, with type None, which the callers check.
X11Result<SelectionReader::Probe> SelectionReader::probe_property() {
    // A zero-length read tells type, format and size without transferring anything.
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, atoms_.transfer_property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr));
    if (!reply) return x11_fail(X11ErrorCode::connection_lost, "property query failed");
    return Probe{reply->type, reply->format, reply->bytes_after};
}

// Reads the size bytes that probe_property reported, then deletes the property. For 2,500,000
// bytes the slices hold 1,048,576, 1,048,576 and 402,848 bytes, at offsets 0, 262,144 and 524,288
// in 32-bit units. A size of 0 skips the loop but still deletes, which an empty INCR announcement
// depends on.
X11Result<Bytes> SelectionReader::fetch_property(std::size_t size) {
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        const std::size_t want = std::min(size - out.size(), kSliceBytes);
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c_,
            xcb_get_property(c_, 0, window_, atoms_.transfer_property, XCB_GET_PROPERTY_TYPE_ANY,
                             static_cast<std::uint32_t>(out.size() / 4),
                             static_cast<std::uint32_t>((want + 3) / 4)),
            nullptr));
        // Only a client meddling with our window can make the property shrink under us.
        if (!reply && xcb_connection_has_error(c_))
            return x11_fail(X11ErrorCode::connection_lost, "property read failed");
        const auto length = reply ? static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) : 0;
        if (length < want) {
            return x11_fail(X11ErrorCode::wrong_property, "the property changed while it was read");
        }
        // The reply is not null here: a missing one counts as length 0, and want is at least 1.
        // Rounding up to 32-bit units can bring up to three extra bytes if the property grew, so
        // the copy is cut to size.
        const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        out.insert(out.end(), value, value + std::min(length, size - out.size()));
    }
    // Deleting tells an INCR owner to send the next chunk, so it must wait until every slice has
    // been read.
    xcb_delete_property(c_, window_, atoms_.transfer_property);
    xcb_flush(c_);
    return out;
}

void SelectionReader::take_answer() {
    auto probe = probe_property();
    if (!probe) return finish(std::unexpected(probe.error()));
    if (probe->type == XCB_ATOM_NONE) {
        return finish(x11_fail(X11ErrorCode::wrong_property, "the answer names a property that is not set"));
    }
    if (probe->type == atoms_.incr) {
        // The announcement holds a lower bound of the size; some owners (xclip among them) send it
        // empty.
        if (probe->format != 32 || (probe->size != 0 && probe->size != 4)) {
            return finish(x11_fail(X11ErrorCode::wrong_type, "malformed INCR announcement"));
        }
        auto announced = fetch_property(probe->size);  // deleting it starts the transfer
        if (!announced) return finish(std::unexpected(announced.error()));
        std::uint32_t lower_bound = 0;
        if (announced->size() == 4) std::memcpy(&lower_bound, announced->data(), 4);
        // The cap is checked before the reserve, so the announced number cannot claim more memory
        // than the limit allows.
        if (lower_bound > limits_.max_bytes) {
            return finish(x11_fail(X11ErrorCode::too_large, "announced size over the cap"));
        }
        data_.bytes.reserve(lower_bound);
        // Events are handled on this same thread, so the first chunk's event cannot be looked at
        // before the phase has changed.
        phase_ = Phase::receiving_incr;
        step_deadline_ = Clock::now() + limits_.step_timeout;
        return;
    }
    if (probe->format != format_)
        return finish(x11_fail(X11ErrorCode::wrong_type, "data of another item size"));
    if (probe->size > limits_.max_bytes)
        return finish(x11_fail(X11ErrorCode::too_large, "data over the cap"));
    auto bytes = fetch_property(probe->size);
    if (!bytes) return finish(std::unexpected(bytes.error()));
    finish(ConvertedData{std::move(*bytes), probe->type});
}

void SelectionReader::take_chunk() {
    auto probe = probe_property();
    if (!probe) return finish(std::unexpected(probe.error()));
    if (probe->type == XCB_ATOM_NONE) return;  // gone again before we looked; the next chunk will come
    // An empty chunk marks the end of the transfer.
    if (probe->size == 0) {
        xcb_delete_property(c_, window_, atoms_.transfer_property);
        data_.type = probe->type;
        return finish(std::move(data_));
    }
    if (probe->format != format_)
        return finish(x11_fail(X11ErrorCode::wrong_type, "chunk of another item size"));
    // The collected bytes never exceed the cap, so the subtraction cannot wrap. With a cap of
    // 65,536 and 60,000 bytes held, a chunk of 5,536 still fits.
    if (probe->size > limits_.max_bytes - data_.bytes.size()) {
        return finish(x11_fail(X11ErrorCode::too_large, "transfer over the cap"));
    }
    auto chunk = fetch_property(probe->size);
    if (!chunk) return finish(std::unexpected(chunk.error()));
    data_.bytes.insert(data_.bytes.end(), chunk->begin(), chunk->end());
    data_.type = probe->type;
    // Each chunk renews the step limit but not the total one, so an owner that trickles bytes
    // still ends as too_slow.
    step_deadline_ = Clock::now() + limits_.step_timeout;
}

// The callback runs last, on state that is already idle, so it may call start() again; done_ is
// moved out first because that call would overwrite it. Callers must return right after finish(),
// as the members may then belong to a new conversion. Destroying the window also discards the
// property left on it.
void SelectionReader::finish(X11Result<ConvertedData> result) {
    xcb_destroy_window(c_, window_);
    xcb_flush(c_);
    window_ = XCB_WINDOW_NONE;
    phase_ = Phase::idle;
    data_ = {};
    Done done = std::move(done_);
    done_ = nullptr;
    done(std::move(result));
}

}  // namespace quorvel::x11
