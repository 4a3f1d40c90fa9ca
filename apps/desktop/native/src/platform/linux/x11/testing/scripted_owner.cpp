/*
 * Takes the clipboard as a plain XCB client and answers conversion requests on a background
 * thread, properly or in one chosen wrong way. run() drains events and passes requests to
 * answer(). For the INCR cases answer() only announces the transfer and records its requestor and
 * property, and each deletion of that property by the reader then leads to send_chunk(). One
 * transfer is tracked at a time. Once the constructor is done, the connection and transfer fields
 * belong to the thread, and mutex_ guards just the list of requested targets.
 */
#include "platform/linux/x11/testing/scripted_owner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace quorvel::x11::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

ScriptedOwner::ScriptedOwner(const std::string& display, Misbehaviour how, std::string text,
                             std::vector<std::pair<std::string, std::string>> more_targets,
                             std::size_t huge_size, const std::string& target)
    : how_(how), text_(std::move(text)), huge_size_(huge_size) {
    xcb_screen_t* screen = nullptr;
    connection_ = connect_display(display, &screen).value();
    c_ = connection_.get();
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto atoms = intern_atoms(c_, {"CLIPBOARD", "TARGETS", target, "INCR", "ELSEWHERE", "STRING"});
    clipboard_ = atoms[0], targets_ = atoms[1], text_target_ = atoms[2], incr_ = atoms[3],
    elsewhere_ = atoms[4];
    string_ = atoms[5];
    for (auto& [name, data] : more_targets) more_.emplace_back(intern_atom(c_, name), std::move(data));
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    // The reply comes after the server has handled the ownership request, so the selection is
    // already taken when the constructor returns.
    XcbPtr<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

ScriptedOwner::~ScriptedOwner() {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and stops the thread even if it was not in
    // poll at the time.
    [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(stop_fd_);
}

std::vector<std::string> ScriptedOwner::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void ScriptedOwner::run() {
    auto next_trickle = Clock::time_point::max();
    while (c_) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
            XcbPtr<xcb_generic_event_t> event(raw);
            const auto type = event->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST) {
                answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
            } else if (type == XCB_PROPERTY_NOTIFY) {
                const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                // Our own writes report a new value, not a deletion; reacting to them would send
                // chunks before the reader took the last one.
                if (notify.window != requestor_ || notify.atom != property_ ||
                    notify.state != XCB_PROPERTY_DELETE) {
                    continue;
                }
                // The chunk is put off rather than slept for, so requests and the stop signal are
                // still handled meanwhile.
                if (how_ == Misbehaviour::incr_trickle) {
                    next_trickle = Clock::now() + 50ms;
                } else if (!send_chunk()) {
                    return;
                }
            }
        }
        if (Clock::now() >= next_trickle) {
            next_trickle = Clock::time_point::max();
            send_chunk();
        }
        xcb_flush(c_);
        // While a delayed chunk is pending, poll wakes at least every 10 ms to check whether its
        // 50 ms are over; otherwise it sleeps until an event or the stop signal.
        int timeout = next_trickle == Clock::time_point::max() ? -1 : 10;
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) return;
    }
}

void ScriptedOwner::answer(const xcb_selection_request_event_t& request) {
    {
        // Looked up before locking, so requested() does not have to wait for it.
        std::string name = atom_name(c_, request.target);
        std::lock_guard lock(mutex_);
        requested_.push_back(std::move(name));
    }
    // The reply echoes the request, and the cases below change single fields of it. A property of
    // None tells the requestor that the conversion was refused.
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property;
    notify.time = request.time;
    auto put = [&](xcb_atom_t property, xcb_atom_t type, std::uint8_t format, std::uint32_t count,
                   const void* data) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format, count,
                            data);
    };
    auto more =
        std::find_if(more_.begin(), more_.end(), [&](const auto& t) { return t.first == request.target; });
    if (request.target == targets_) {
        std::vector<xcb_atom_t> list{targets_, text_target_};
        for (const auto& [atom, data] : more_) list.push_back(atom);
        // Placed first, so a reader has to get past them to find the real targets.
        if (how_ == Misbehaviour::garbage_targets) list.insert(list.begin(), {0x7FFFFF01, 0x7FFFFF02, 0});
        put(request.property, XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()), list.data());
    } else if (more != more_.end()) {
        put(request.property, more->first, 8, static_cast<std::uint32_t>(more->second.size()),
            more->second.data());
    } else if (request.target == text_target_) {
        switch (how_) {
            case Misbehaviour::none:
            case Misbehaviour::garbage_targets:
                put(request.property, text_target_, 8, static_cast<std::uint32_t>(text_.size()),
                    text_.data());
                break;
            case Misbehaviour::silent:
                // Leaves without the notification at the end, so the requestor hears nothing.
                return;
            case Misbehaviour::refuses:
                notify.property = XCB_ATOM_NONE;
                break;
            case Misbehaviour::other_property:
                put(elsewhere_, text_target_, 8, static_cast<std::uint32_t>(text_.size()), text_.data());
                notify.property = elsewhere_;
                break;
            case Misbehaviour::unset_property:
                // The reply names the requested property as if it had been filled.
                break;
            case Misbehaviour::other_target:
                put(request.property, string_, 8, static_cast<std::uint32_t>(text_.size()), text_.data());
                notify.target = string_;
                break;
            case Misbehaviour::sixteen_bit:
                // Three 16-bit items take six bytes: three letters, each followed by a zero.
                put(request.property, text_target_, 16, 3, "h\0o\0s\0");
                break;
            case Misbehaviour::garbage_text:
                put(request.property, text_target_, 8, 4, "\xFF\xFE\xC0\xAF");
                break;
            case Misbehaviour::huge: {
                std::string big(huge_size_, 'x');
                put(request.property, text_target_, 8, static_cast<std::uint32_t>(big.size()), big.data());
                break;
            }
            default: {
                std::uint32_t announced = how_ == Misbehaviour::incr_huge ? 1u << 30 : 1024;
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Selected before the property is put, so its deletion cannot be missed. X keeps
                // event masks per client, so the requestor's own mask is unaffected.
                xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
                put(request.property, incr_, 32, 1, &announced);
                requestor_ = request.requestor;
                property_ = request.property;
            }
        }
    } else {
        notify.property = XCB_ATOM_NONE;
    }
    xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c_);
}

// False once this owner has quit.
bool ScriptedOwner::send_chunk() {
    if (how_ == Misbehaviour::incr_silent) return true;
    // Two chunks of 4096 bytes go out; the third deletion drops the connection instead.
    if (how_ == Misbehaviour::incr_dies && ++chunks_ > 2) {
        connection_.reset();  // the client goes away as a crashing program's would
        c_ = nullptr;
        return false;
    }
    // A flood comes in large chunks, so it reaches any cap long before the reader's time runs out.
    const std::size_t size = how_ == Misbehaviour::incr_trickle ? 1
                             : how_ == Misbehaviour::incr_flood ? 65536
                                                                : 4096;
    // No case gives an empty chunk, which is how INCR marks the end, so these transfers never
    // complete. At 65536 bytes each, a cap of 64 MiB is reached after 1024 chunks.
    const std::string chunk(size, 'c');
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, text_target_, 8,
                        static_cast<std::uint32_t>(chunk.size()), chunk.data());
    xcb_flush(c_);
    return true;
}

}  // namespace quorvel::x11::testing
