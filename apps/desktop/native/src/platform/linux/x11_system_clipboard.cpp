#include "platform/linux/x11_system_clipboard.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/linux/own_write_echo.hpp"
#include "platform/linux/x11/clipboard.hpp"
#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace quorvel::linux_desktop {

namespace {

using platform::ClipboardOwner;
using platform::ClipboardSequence;
using platform::FormatRead;
using platform::OwnerKind;
using x11::X11ErrorCode;

// Room for the target list of any real owner (16,384 targets).
constexpr std::size_t kTargetListCap = 64 * 1024;

constexpr std::string_view kNotListening = "The clipboard listener is not running";

ClipboardSequence next_sequence(ClipboardSequence sequence) {
    ++sequence;
    return sequence == 0 ? 1 : sequence;
}

ClipboardOwner owner_of(const x11::ClipboardOwner& owner) {
    switch (owner.kind) {
        case x11::ClipboardOwner::Kind::none:
            break;
        case x11::ClipboardOwner::Kind::ours:
            return {OwnerKind::listener, platform::no_window};
        case x11::ClipboardOwner::Kind::foreign:
            return {OwnerKind::foreign, owner.window};
    }
    return {};
}

// Our write did not reach the X server's clipboard (the connection or its thread is gone).
constexpr std::string_view write_failed = "The X11 clipboard did not take the write; nothing was copied";

// A failed conversion as a read's outcome. An owner that went away or was replaced while it was
// asked leaves nothing to read: the change that ended it is noticed on its own.
FormatRead outcome_of(const x11::X11Error& error) {
    switch (error.code) {
        case X11ErrorCode::no_owner:
        case X11ErrorCode::owner_changed:
        case X11ErrorCode::owner_gone:
            return {};
        case X11ErrorCode::too_large:
            return {FormatRead::Outcome::too_large, {}, {}};
        default:
            return {FormatRead::Outcome::failed, {}, std::string(x11_read_text::of(error.code))};
    }
}

}  // namespace

std::string_view x11_read_text::of(x11::X11ErrorCode code) {
    switch (code) {
        case X11ErrorCode::no_answer:
            return no_answer;
        case X11ErrorCode::refused:
            return refused;
        case X11ErrorCode::stalled:
            return stalled;
        case X11ErrorCode::too_slow:
            return too_slow;
        case X11ErrorCode::mismatched_answer:
        case X11ErrorCode::wrong_property:
        case X11ErrorCode::wrong_type:
            return malformed;
        case X11ErrorCode::invalid_text:
            return invalid_text;
        case X11ErrorCode::invalid_format:
            return damaged;
        case X11ErrorCode::connection_failed:
        case X11ErrorCode::connection_lost:
        case X11ErrorCode::shut_down:
            return connection_gone;
        default:
            return unreadable;
    }
}

struct X11SystemClipboard::Impl {
    explicit Impl(X11SystemClipboardOptions o) : options(std::move(o)) {}

    X11SystemClipboardOptions options;

    std::mutex mutex;
    std::condition_variable wake;
    bool start_tried = false;
    std::string start_failure;
    // Made once, under `mutex`, and kept to the end. Its calls are made without `mutex` held: its
    // thread takes `mutex` in on_change.
    std::unique_ptr<x11::X11Clipboard> x;

    ClipboardSequence sequence = 1;
    ClipboardOwner owner;
    OwnWriteEcho echo;
    // The targets of our last write that reached the server, for offering it as PRIMARY too. Kept
    // after a clipboard manager took the write over, as the clipboard still holds it then.
    std::vector<x11::TargetData> last_write;
    // Owner changes that may be a manager taking our write over, in order, for the listener.
    std::deque<x11::ClipboardState> undecided;
    std::uint64_t writes = 0;  // our ownerships so far: a decision begun before the latest is void
    std::size_t notices = 0;   // changes the listener has still to report
    bool listening = false;
    bool stopping = false;

    x11::ReadLimits limits(std::size_t max_bytes) const {
        return {options.waits.answer, options.waits.chunk, options.waits.conversion, max_bytes};
    }

    // The XCB clipboard, started on first use; null when it cannot start.
    x11::X11Clipboard* clipboard() {
        std::lock_guard lock(mutex);
        if (!start_tried) {
            start_tried = true;
            x11::ClipboardOptions o;
            o.display = options.display;
            o.serve_step_timeout = options.waits.serve_chunk;
            o.on_change = [this](const x11::ClipboardState& state) { on_change(state); };
            // Its thread may report a change at once; that waits for `mutex` until `x` is set.
            auto started = x11::X11Clipboard::start(std::move(o));
            if (started) {
                x = std::move(*started);
                owner = owner_of(x->state().owner);
            } else {
                start_failure = "Cannot watch the X11 clipboard: " + started.error().detail;
            }
        }
        return x.get();
    }

    // Locked.
    void count_change(ClipboardOwner now) {
        sequence = next_sequence(sequence);
        owner = now;
        if (listening) ++notices;
    }

    // On the XCB clipboard's thread, after every owner change.
    void on_change(const x11::ClipboardState& state) {
        std::lock_guard lock(mutex);
        if (state.owner.kind == x11::ClipboardOwner::Kind::ours) {
            // Our write replaces whatever was still undecided.
            undecided.clear();
            ++writes;
            echo.arm();
            count_change(owner_of(state.owner));
        } else if (!undecided.empty() ||
                   (echo.armed() && state.owner.kind == x11::ClipboardOwner::Kind::foreign)) {
            undecided.push_back(state);
        } else {
            echo.disarm();
            count_change(owner_of(state.owner));
        }
        wake.notify_all();
    }

    // On the listener's thread, with `lock` held and `undecided` not empty: settles its first entry.
    void decide_next(std::unique_lock<std::mutex>& lock) {
        const x11::ClipboardState state = undecided.front();
        if (state.owner.kind != x11::ClipboardOwner::Kind::foreign || !echo.armed()) {
            undecided.pop_front();
            echo.disarm();
            count_change(owner_of(state.owner));
            return;
        }
        if (x->state().counter != state.counter) {
            // Replaced already: what it offered can no longer be asked for, and its successor is
            // decided on its own.
            undecided.pop_front();
            return;
        }
        const std::uint64_t began = writes;
        const OwnWriteEcho armed = echo;
        lock.unlock();
        x11::X11Clipboard& board = *x;
        const bool ours =
            offers_our_write(armed, OwnerReads{[&] { return board.read_targets(limits(kTargetListCap)); },
                                               [&](std::string_view target, std::size_t max_bytes) {
                                                   return board.read_target(target, limits(max_bytes));
                                               }});
        lock.lock();
        if (writes != began) return;  // a write of ours came since and cleared the queue
        undecided.pop_front();
        if (ours) return;  // the clipboard still holds our write: no change
        // Replaced while it was asked (a manager that quit before it answered): as above, only
        // its successor counts.
        if (x->state().counter != state.counter) return;
        echo.disarm();
        count_change(owner_of(state.owner));
    }

    // Offers a session's formats as one write.
    Status offer(std::vector<std::pair<std::string, Bytes>> formats) {
        std::vector<std::pair<std::string_view, ByteView>> views;
        for (const auto& [name, bytes] : formats) views.emplace_back(name, bytes);
        auto targets = x11::targets_from_formats(views);
        views.clear();
        formats.clear();
        if (!targets) return fail(std::string(write_failed) + ": " + targets.error().detail);
        {
            std::lock_guard lock(mutex);
            echo.prepare(*targets);
        }
        std::vector<x11::TargetData> kept = *targets;
        // A failure leaves the clipboard to its previous owner.
        if (auto written = x->write(std::move(*targets)); !written)
            return fail(
                std::string(write_failed) + " (" + std::string(x11::name_of(written.error().code)) + ")",
                ErrorKind::io);
        std::lock_guard lock(mutex);
        last_write = std::move(kept);
        return {};
    }
};

class X11SystemClipboard::Session final : public platform::ClipboardSession {
  public:
    Session(Impl& impl, std::uint32_t opened_at) : impl_(impl), board_(*impl.x), opened_at_(opened_at) {}

    ~Session() override { (void)close(); }

    Status close() override {
        if (!std::exchange(emptied_, false)) return {};
        return impl_.offer(std::move(written_));
    }

    bool has_format(std::string_view name) override {
        if (stale()) return false;
        const auto& offered = targets();
        if (!offered) return false;
        auto target = x11::pick_target(name, *offered);
        if (!target) return false;
        if (name != x11::format_name::exclude) return true;
        // A hint that cannot be read may still have said "secret".
        auto hint = board_.read_target(*target, impl_.limits(x11::kPasswordHintCap));
        return !hint || x11::hint_marks_secret(*hint);
    }

    FormatRead read(std::string_view name, std::size_t max_bytes) override {
        if (stale()) return {};
        const auto& offered = targets();
        if (!offered) return outcome_of(offered.error());
        auto target = x11::pick_target(name, *offered);
        if (!target) return {};
        auto data = board_.read_target(*target, impl_.limits(x11::target_cap(name, max_bytes)));
        if (!data) return outcome_of(data.error());
        if (data->empty()) return {};
        auto converted = x11::format_from_target(name, *target, *data, max_bytes);
        if (!converted) return outcome_of(converted.error());
        return {FormatRead::Outcome::data, std::move(*converted), {}};
    }

    Status empty() override {
        emptied_ = true;
        written_.clear();
        return {};
    }

    Status set(std::string_view name, ByteView bytes) override {
        if (!emptied_) return fail("The clipboard was not emptied for this write");
        if (x11::targets_for_format(name).empty())
            return fail("No X11 target carries the clipboard format " + std::string(name));
        if (name == x11::format_name::unicode_text && !x11::text_block_to_utf8(bytes))
            return fail("The text to copy is not valid UTF-16");
        written_.emplace_back(std::string(name), Bytes(bytes.begin(), bytes.end()));
        return {};
    }

  private:
    // Another owner came since the session opened: what this one read belongs to the old one.
    bool stale() const { return board_.state().counter != opened_at_; }

    const x11::X11Result<std::vector<std::string>>& targets() {
        if (!targets_) targets_ = board_.read_targets(impl_.limits(kTargetListCap));
        return *targets_;
    }

    Impl& impl_;
    x11::X11Clipboard& board_;
    const std::uint32_t opened_at_;
    std::optional<x11::X11Result<std::vector<std::string>>> targets_;
    bool emptied_ = false;
    std::vector<std::pair<std::string, Bytes>> written_;
};

X11SystemClipboard::X11SystemClipboard(X11SystemClipboardOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

X11SystemClipboard::~X11SystemClipboard() {
    {
        std::unique_lock lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake.notify_all();
        impl_->wake.wait(lock, [&] { return !impl_->listening; });
    }
    impl_->x.reset();  // joins its thread, so on_change has run for the last time
}

ClipboardSequence X11SystemClipboard::sequence_number() {
    if (!impl_->clipboard()) return 0;
    std::lock_guard lock(impl_->mutex);
    return impl_->sequence;
}

ClipboardOwner X11SystemClipboard::owner() {
    if (!impl_->clipboard()) return {};
    std::lock_guard lock(impl_->mutex);
    return impl_->owner;
}

void X11SystemClipboard::listen(platform::ClipboardListenerHooks& hooks) {
    if (!impl_->clipboard()) {
        hooks.ready(fail(impl_->start_failure));
        return;
    }
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    if (impl.listening || impl.stopping) {
        lock.unlock();
        hooks.ready(fail("Listener already exists"));
        return;
    }
    impl.listening = true;
    lock.unlock();
    hooks.ready({});
    lock.lock();
    while (!impl.stopping) {
        if (impl.notices > 0) {
            --impl.notices;
            lock.unlock();
            hooks.changed();
            lock.lock();
        } else if (!impl.undecided.empty()) {
            impl.decide_next(lock);
        } else {
            impl.wake.wait(lock);
        }
    }
    impl.listening = false;
    impl.wake.notify_all();
}

Result<std::unique_ptr<platform::ClipboardSession>> X11SystemClipboard::open() {
    if (!impl_->clipboard()) return fail(std::string(kNotListening));
    std::lock_guard lock(impl_->mutex);
    if (!impl_->listening) return fail(std::string(kNotListening));
    return std::make_unique<Session>(*impl_, impl_->x->state().counter);
}

bool X11SystemClipboard::register_format(std::string_view name) {
    return !x11::targets_for_format(name).empty();
}

bool X11SystemClipboard::offer_as_primary(ClipboardSequence own_write) {
    if (!impl_->clipboard()) return false;
    std::vector<x11::TargetData> targets;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->sequence != own_write || impl_->owner.kind != OwnerKind::listener ||
            impl_->last_write.empty())
            return false;
        targets = impl_->last_write;
    }
    return impl_->x->write_primary(std::move(targets)).value_or(false);
}

}  // namespace quorvel::linux_desktop
