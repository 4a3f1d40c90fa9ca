// Owners that misbehave, as tiny XCB clients on their own threads: each must give its own error
// within the reader's limits, and the clipboard must read a normal copy afterwards.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/testing/clipboard_fixture.hpp"

namespace quorvel::x11 {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

enum class Misbehaviour {
    silent,           // never answers
    refuses,          // answers "no such target" for what it offers
    other_property,   // puts the data where nobody asked
    unset_property,   // names the property but never sets it
    other_target,     // answers for another target
    sixteen_bit,      // sends text as 16-bit items
    garbage_text,     // sends bytes that are no UTF-8
    huge,             // sends one property over the cap
    incr_huge,        // announces an INCR transfer over the cap
    incr_silent,      // announces INCR and sends nothing
    incr_flood,       // sends INCR chunks without end
    incr_trickle,     // sends one byte per chunk, slowly, without end
    incr_dies,        // quits in the middle of an INCR transfer
    garbage_targets,  // lists atoms that do not exist
};

constexpr std::size_t kCap = 64 * 1024;
const ReadLimits kLimits{150ms, 150ms, 600ms, kCap};

class HostileOwner {
  public:
    HostileOwner(const std::string& display, Misbehaviour how) : how_(how) {
        xcb_screen_t* screen = nullptr;
        connection_ = connect_display(display, &screen).value();
        c_ = connection_.get();
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        auto atoms = intern_atoms(c_, {"CLIPBOARD", "TARGETS", "UTF8_STRING", "INCR", "ELSEWHERE", "STRING"});
        clipboard_ = atoms[0], targets_ = atoms[1], text_ = atoms[2], incr_ = atoms[3], elsewhere_ = atoms[4];
        string_ = atoms[5];
        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        XcbPtr<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }

    ~HostileOwner() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
        thread_.join();
        close(stop_fd_);
    }

    xcb_window_t window() const { return window_; }

  private:
    void run() {
        auto next_trickle = Clock::time_point::max();
        while (c_) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(c_)) {
                XcbPtr<xcb_generic_event_t> event(raw);
                const auto type = event->response_type & 0x7F;
                if (type == XCB_SELECTION_REQUEST) {
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get()));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event.get());
                    if (notify.window != requestor_ || notify.atom != property_ ||
                        notify.state != XCB_PROPERTY_DELETE) {
                        continue;
                    }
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
            int timeout = next_trickle == Clock::time_point::max() ? -1 : 10;
            pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            poll(fds, 2, timeout);
            if (fds[1].revents & POLLIN) return;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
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
        if (request.target == targets_) {
            std::vector<xcb_atom_t> list{targets_, text_};
            if (how_ == Misbehaviour::garbage_targets) list.insert(list.begin(), {0x7FFFFF01, 0x7FFFFF02, 0});
            put(request.property, XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()), list.data());
        } else if (request.target == text_) {
            const std::string text = "hostile";
            switch (how_) {
                case Misbehaviour::silent:
                    return;
                case Misbehaviour::refuses:
                    notify.property = XCB_ATOM_NONE;
                    break;
                case Misbehaviour::other_property:
                    put(elsewhere_, text_, 8, static_cast<std::uint32_t>(text.size()), text.data());
                    notify.property = elsewhere_;
                    break;
                case Misbehaviour::unset_property:
                    break;
                case Misbehaviour::other_target:
                    put(request.property, string_, 8, static_cast<std::uint32_t>(text.size()), text.data());
                    notify.target = string_;
                    break;
                case Misbehaviour::sixteen_bit:
                    put(request.property, text_, 16, 3, "h\0o\0s\0");
                    break;
                case Misbehaviour::garbage_text:
                    put(request.property, text_, 8, 4, "\xFF\xFE\xC0\xAF");
                    break;
                case Misbehaviour::huge: {
                    std::string big(kCap + 1, 'x');
                    put(request.property, text_, 8, static_cast<std::uint32_t>(big.size()), big.data());
                    break;
                }
                default: {
                    std::uint32_t announced = how_ == Misbehaviour::incr_huge ? 1u << 30 : 1024;
                    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c_, request.requestor, XCB_CW_EVENT_MASK, &mask);
                    put(request.property, incr_, 32, 1, &announced);
                    requestor_ = request.requestor;
                    property_ = request.property;
                }
            }
        } else {
            notify.property = XCB_ATOM_NONE;
        }
        xcb_send_event(c_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
    }

    // False once this owner has quit.
    bool send_chunk() {
        if (how_ == Misbehaviour::incr_silent) return true;
        if (how_ == Misbehaviour::incr_dies && ++chunks_ > 2) {
            connection_.reset();  // the client goes away as a crashing program's would
            c_ = nullptr;
            return false;
        }
        const std::string chunk(how_ == Misbehaviour::incr_trickle ? 1 : 4096, 'c');
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, text_, 8,
                            static_cast<std::uint32_t>(chunk.size()), chunk.data());
        xcb_flush(c_);
        return true;
    }

    Misbehaviour how_;
    XcbConnection connection_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t clipboard_, targets_, text_, incr_, elsewhere_, string_;
    xcb_window_t requestor_ = XCB_WINDOW_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
    int chunks_ = 0;
    int stop_fd_ = -1;
    std::thread thread_;
};

struct HostileCase {
    std::string_view id;
    Misbehaviour how;
    X11ErrorCode expected;
    std::chrono::milliseconds limit;  // the reader's limit that must end it
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.id;
}

class HostileOwnerTest : public ClipboardTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileOwnerTest, GivesItsErrorWithinTheLimitAndLaterCopiesAreReadAgain) {
    const HostileCase& c = GetParam();
    {
        const auto before = clipboard_->state().counter;
        HostileOwner owner(session_->display(), c.how);
        ASSERT_EQ(wait_for_owner(before, ClipboardOwner::Kind::foreign).owner.window, owner.window());

        auto targets = clipboard_->read_targets(kLimits);
        ASSERT_TRUE(targets) << targets.error().detail;
        EXPECT_EQ(*targets, std::vector<std::string>{"UTF8_STRING"});

        const auto start = Clock::now();
        auto data = clipboard_->read_target("UTF8_STRING", kLimits);
        const auto took = Clock::now() - start;
        if (data) {
            auto block = format_from_target(format_name::unicode_text, "UTF8_STRING", *data, 1 << 20);
            data = block ? std::move(block) : std::unexpected(block.error());
        }
        ASSERT_FALSE(data) << c.id;
        EXPECT_EQ(data.error().code, c.expected) << c.id << ": got " << name_of(data.error().code);
        EXPECT_LT(took, c.limit + 1000ms) << c.id;
        // The hostile owner quits here (if it has not already).
    }
    const auto before = clipboard_->state().counter;
    Child xclip = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "after");
    wait_for_owner(before, ClipboardOwner::Kind::foreign);
    auto after = clipboard_->read_target("UTF8_STRING", kLimits);
    ASSERT_TRUE(after) << name_of(after.error().code);
    EXPECT_EQ(std::string(as_text_view(*after)), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Owners, HostileOwnerTest,
    ::testing::Values(
        HostileCase{"silent", Misbehaviour::silent, X11ErrorCode::no_answer, kLimits.answer_timeout},
        HostileCase{"refuses", Misbehaviour::refuses, X11ErrorCode::refused, 0ms},
        HostileCase{"other_property", Misbehaviour::other_property, X11ErrorCode::wrong_property, 0ms},
        HostileCase{"unset_property", Misbehaviour::unset_property, X11ErrorCode::wrong_property, 0ms},
        HostileCase{"other_target", Misbehaviour::other_target, X11ErrorCode::mismatched_answer, 0ms},
        HostileCase{"sixteen_bit", Misbehaviour::sixteen_bit, X11ErrorCode::wrong_type, 0ms},
        HostileCase{"garbage_text", Misbehaviour::garbage_text, X11ErrorCode::invalid_text, 0ms},
        HostileCase{"huge", Misbehaviour::huge, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_huge", Misbehaviour::incr_huge, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_silent", Misbehaviour::incr_silent, X11ErrorCode::stalled, kLimits.step_timeout},
        HostileCase{"incr_flood", Misbehaviour::incr_flood, X11ErrorCode::too_large, 0ms},
        HostileCase{"incr_trickle", Misbehaviour::incr_trickle, X11ErrorCode::too_slow,
                    kLimits.total_timeout},
        HostileCase{"incr_dies", Misbehaviour::incr_dies, X11ErrorCode::owner_gone, 0ms}),
    [](const auto& info) { return std::string(info.param.id); });

TEST_F(ClipboardTest, TargetsThatDoNotExistAreDropped) {
    const auto before = clipboard_->state().counter;
    HostileOwner owner(session_->display(), Misbehaviour::garbage_targets);
    wait_for_owner(before, ClipboardOwner::Kind::foreign);
    auto targets = clipboard_->read_targets(kLimits);
    ASSERT_TRUE(targets) << targets.error().detail;
    EXPECT_EQ(*targets, std::vector<std::string>{"UTF8_STRING"});
}

}  // namespace
}  // namespace quorvel::x11
