/*
 * Passes a data-free wake-up from any thread to a waiting worker. Both ends share one WakeChannel,
 * whose two flags are read and written under its mutex; the sender sets them and the receiver's
 * wait takes the pending one. Closing cannot be undone and wins over a wake-up still pending.
 */
#include "cloud/wake_signal.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel::desktop::cloud {

class WakeChannel {
  public:
    void offer() {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Setting a flag that is already set changes nothing, so three offers before a wait give
        // one wake-up.
        pending_ = true;
        changed_.notify_all();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    bool pending() {
        std::lock_guard lock(mutex_);
        return pending_;
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    WakeReceiver::Woken wait(platform::Clock& clock, platform::Clock::Duration timeout) {
        std::unique_lock lock(mutex_);
        // Fixed once, so wake-ups of the condition variable without a cause do not lengthen the
        // wait.
        const auto deadline = clock.monotonic_now() + timeout;
        for (;;) {
            if (closed_) return WakeReceiver::Woken::closed;
            if (std::exchange(pending_, false)) return WakeReceiver::Woken::wake_up;
            if (clock.wait_until(lock, changed_, deadline) == std::cv_status::timeout) {
                // A signal may have come just as the time ran out; looking again reports it now
                // instead of as a timeout.
                if (closed_) return WakeReceiver::Woken::closed;
                return std::exchange(pending_, false) ? WakeReceiver::Woken::wake_up
                                                      : WakeReceiver::Woken::timeout;
            }
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool closed_ = false;
};

void WakeSender::wake() const {
    channel_->offer();
}

void WakeSender::close() const {
    channel_->close();
}

bool WakeSender::closed() const {
    return channel_->closed();
}

WakeReceiver::Woken WakeReceiver::wait(platform::Clock& clock, platform::Clock::Duration timeout) const {
    return channel_->wait(clock, timeout);
}

bool WakeReceiver::pending() const {
    return channel_->pending();
}

WakeSignal make_wake_signal() {
    auto channel = std::make_shared<WakeChannel>();
    return WakeSignal{WakeSender(channel), WakeReceiver(channel)};
}

}  // namespace quorvel::desktop::cloud
