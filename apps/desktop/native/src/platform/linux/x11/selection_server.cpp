/*
 * Answers other programs' requests for a selection this process owns. set_offer() stores the data
 * and acquired() the time of ownership, and handle_request() then writes the requested target into
 * the requestor's property and reports the outcome. Data too big for one request becomes an entry
 * in transfers_, which moves on by one piece each time the requestor deletes the property. An
 * entry leaves when its data is sent, its step time runs out, its window is destroyed, or a new
 * request replaces it.
 */
#include "platform/linux/x11/selection_server.hpp"

#include <algorithm>

#include "platform/linux/x11/xcb_support.hpp"

namespace quorvel::x11 {
namespace {

// A MULTIPLE request names at most this many pairs; more is no real program's request.
constexpr std::uint32_t kMaxMultipleWords = 2048;

}  // namespace

// The maximum length is in 4-byte units: 65,535 gives 262,140 bytes, and so pieces of 262,116.
SelectionServer::SelectionServer(xcb_connection_t* c, xcb_window_t owner, xcb_atom_t selection,
                                 const SelectionAtoms& atoms, std::chrono::milliseconds step_timeout)
    : c_(c), owner_(owner), selection_(selection), atoms_(atoms), step_timeout_(step_timeout) {
    // Data above one core-protocol request (without BIG-REQUESTS, which a requestor's own
    // connection may lack) goes through INCR; 24 bytes are the ChangeProperty header.
    chunk_bytes_ = static_cast<std::size_t>(xcb_get_setup(c)->maximum_request_length) * 4 - 24;
}

// The offer stays pending until acquired() supplies its timestamp. Meanwhile handle_clear ignores
// clear events, as one still queued from an earlier ownership would otherwise drop the new data.
void SelectionServer::set_offer(std::shared_ptr<const Offer> offer) {
    offer_ = std::move(offer);
    pending_ = true;
}

// Only the first call after set_offer() counts; later ones leave the time as it is.
void SelectionServer::acquired(xcb_timestamp_t time) {
    if (!pending_) return;
    pending_ = false;
    acquired_at_ = time;
}

// Returns true only if an offer was dropped. Running transfers go on, since each shares ownership
// of its bytes.
bool SelectionServer::handle_clear(const xcb_selection_clear_event_t& event) {
    if (event.selection != selection_ || event.owner != owner_ || pending_ || !offer_) return false;
    offer_.reset();
    return true;
}

// Each request gets an answer, also when it is refused; property None then reports the failure.
// The server handles requests in order, so the data is in place before the requestor sees the
// answer.
void SelectionServer::handle_request(const xcb_selection_request_event_t& event) {
    xcb_atom_t property = event.property == XCB_ATOM_NONE ? event.target : event.property;  // old clients
    bool served = false;
    // A request stamped before we took the selection was meant for the previous owner. With
    // ownership from 5000, a request at 4990 is refused and one at 5000 served. Without a real
    // time on either side there is nothing to compare.
    const bool in_time =
        event.time == XCB_CURRENT_TIME || acquired_at_ == XCB_CURRENT_TIME || event.time >= acquired_at_;
    if (event.selection == selection_ && event.owner == owner_ && offer_ && in_time) {
        if (event.target == atoms_.multiple) {
            // MULTIPLE reads its list from the property, so the fallback for old clients cannot
            // apply to it.
            served = event.property != XCB_ATOM_NONE && convert_multiple(event.requestor, event.property);
        } else {
            served = convert(event.requestor, event.target, property);
        }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = event.time;
    notify.requestor = event.requestor;
    notify.selection = event.selection;
    notify.target = event.target;
    notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c_, 0, event.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
}

// True means that the property was written or an INCR transfer announced in it. The caller sends
// the notification, so one answer can cover all pairs of a MULTIPLE request.
bool SelectionServer::convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    if (target == atoms_.targets) {
        std::vector<xcb_atom_t> list{atoms_.targets, atoms_.timestamp, atoms_.multiple};
        for (const auto& [atom, data] : offer_->targets) list.push_back(atom);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    if (target == atoms_.timestamp) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                            &acquired_at_);
        return true;
    }
    if (target == atoms_.multiple) return false;  // not inside MULTIPLE
    for (const auto& [atom, data] : offer_->targets) {
        if (atom != target) continue;
        // Data of exactly chunk_bytes_ still goes in one request.
        if (data->size() > chunk_bytes_) {
            start_transfer(requestor, property, target, data);
        } else {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                                static_cast<std::uint32_t>(data->size()), data->data());
        }
        return true;
    }
    return false;
}

bool SelectionServer::convert_multiple(xcb_window_t requestor, xcb_atom_t property) {
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxMultipleWords),
        nullptr));
    // Bytes left over mean that the list is longer than the limit; it is refused whole rather than
    // served in part.
    if (!reply || reply->format != 32 || reply->bytes_after != 0) return false;
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    const auto* value = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // An odd last atom has no partner and is dropped: five atoms give two pairs.
    std::vector<xcb_atom_t> pairs(value, value + count - count % 2);
    bool any_failed = false;
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        if (pairs[i + 1] == XCB_ATOM_NONE || !convert(requestor, pairs[i], pairs[i + 1])) {
            pairs[i + 1] = XCB_ATOM_NONE;
            any_failed = true;
        }
    }
    if (any_failed) {
        // The requestor learns which conversions failed from the pairs whose property became None.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom_pair, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
    }
    // Failed pairs do not fail the request as a whole, because the rewritten list already reports
    // them.
    return true;
}

void SelectionServer::start_transfer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                                     std::shared_ptr<const Bytes> data) {
    // A new request on the same window and property replaces a transfer that never finished.
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
        if (transfers_[i].requestor == requestor && transfers_[i].property == property) {
            transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // A client has one event mask per window, and setting it replaces the old one. Our own
    // windows, such as the reader's, must keep theirs. For other windows the mask is set before
    // the announcement is written, so its deletion cannot be missed.
    if (!is_ours(requestor)) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
    }
    // The announced size is a lower bound, so clamping it to 32 bits keeps it true.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
    transfers_.push_back(
        Transfer{requestor, property, type, std::move(data), 0, Clock::now() + step_timeout_});
}

// Only deletions count, as our own writes raise events here too. With pieces of 262,116 bytes,
// data of 600,000 goes out as 262,116, 262,116, 75,768 and a final empty piece.
void SelectionServer::handle_property_notify(const xcb_property_notify_event_t& event) {
    if (event.state != XCB_PROPERTY_DELETE) return;
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
        Transfer& t = transfers_[i];
        if (t.requestor != event.window || t.property != event.atom) continue;
        // The requestor took the last piece (or the announcement): send the next one; after the
        // data, an empty piece ends the transfer.
        const std::size_t length = std::min(chunk_bytes_, t.data->size() - t.offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                            static_cast<std::uint32_t>(length), t.data->data() + t.offset);
        xcb_flush(c_);
        // end_transfer erases the entry, so t must not be used after it.
        if (length == 0) {
            end_transfer(i);
        } else {
            t.offset += length;
            t.deadline = Clock::now() + step_timeout_;
        }
        return;
    }
}

// The entries are erased directly, without end_transfer, as there is no window left whose event
// mask could be reset.
void SelectionServer::handle_destroy(xcb_window_t window) {
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == window; });
}

void SelectionServer::handle_time(Clock::time_point now) {
    // Runs backwards because end_transfer erases the entry; the ones that move down have already
    // been checked.
    for (std::size_t i = transfers_.size(); i-- > 0;) {
        if (now >= transfers_[i].deadline) end_transfer(i);
    }
}

// Empty when no transfer is running, so the caller has no time to wake for.
std::optional<Clock::time_point> SelectionServer::deadline() const {
    std::optional<Clock::time_point> earliest;
    for (const auto& t : transfers_) {
        if (!earliest || t.deadline < *earliest) earliest = t.deadline;
    }
    return earliest;
}

// The requestor may have transfers running on other properties of the same window. Its events stay
// selected until the last of these ends, or the others would stall.
void SelectionServer::end_transfer(std::size_t index) {
    const xcb_window_t requestor = transfers_[index].requestor;
    transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
    const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                        [&](const Transfer& t) { return t.requestor == requestor; });
    if (!still_used && !is_ours(requestor)) {
        const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
}

// The server gives each client a range of ids: a fixed base plus the bits of the mask. With base
// 0x04600000 and mask 0x001fffff, 0x04600007 is ours and 0x04800007 is not.
bool SelectionServer::is_ours(xcb_window_t window) const {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
}

}  // namespace quorvel::x11
