/*
 * Keeps one virtual time behind one mutex and lets threads block on it. Sleepers wait on a shared
 * condition variable that is notified when time moves, the mode changes or everything is released,
 * while timed waits poll in short real steps. Tests first wait for the counters to show a blocked
 * thread, then advance the time.
 */
#include "platform/fake/virtual_clock.hpp"

#include <algorithm>

namespace quorvel::platform::fake {

using namespace std::chrono_literals;

VirtualClock::VirtualClock(std::int64_t utc_start_ms) : utc_start_ms_(utc_start_ms) {}

Clock::Duration VirtualClock::monotonic_now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::int64_t VirtualClock::now_ms() const {
    return utc_start_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now()).count();
}

void VirtualClock::sleep_for(Duration duration) {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    // A negative duration counts as zero, so the deadline never lies before the present and time
    // cannot run backwards.
    const Duration deadline = now_ + std::max(duration, Duration{0});
    if (auto_advance_) {
        now_ = std::max(now_, deadline);
        changed_.notify_all();
        return;
    }
    ++sleepers_;
    ++sleeping_;
    changed_.notify_all();
    // After release_all() this returns at once although the deadline has not been reached.
    changed_.wait(lock, [&] { return released_ || now_ >= deadline; });
    --sleeping_;
    --sleepers_;
}

std::cv_status VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                        Duration deadline) {
    {
        // The clock's own mutex is held only in this block, so advance() can move the time during
        // the real wait below.
        std::lock_guard own(mutex_);
        if (released_ || now_ >= deadline) return std::cv_status::timeout;
        ++sleepers_;
        changed_.notify_all();
    }
    // The waker notifies `cv`, which this clock cannot see; a short real wait lets both a wake-up and
    // a move of virtual time end the wait soon, and callers re-check their condition anyway.
    cv.wait_for(lock, 1ms);
    std::lock_guard own(mutex_);
    --sleepers_;
    // In auto-advance mode one short wait is enough: time jumps to the deadline and the result is
    // timeout, even if `cv` was notified.
    if (auto_advance_) now_ = std::max(now_, deadline);
    return released_ || now_ >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void VirtualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

void VirtualClock::set_auto_advance(bool on) {
    std::lock_guard lock(mutex_);
    auto_advance_ = on;
    changed_.notify_all();
}

std::vector<Clock::Duration> VirtualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void VirtualClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

std::size_t VirtualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool VirtualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

std::size_t VirtualClock::sleeping() const {
    std::lock_guard lock(mutex_);
    return sleeping_;
}

bool VirtualClock::wait_for_sleeping(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleeping_ >= count; });
}

void VirtualClock::release_all() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void VirtualClock::resume() {
    std::lock_guard lock(mutex_);
    released_ = false;
}

}  // namespace quorvel::platform::fake
