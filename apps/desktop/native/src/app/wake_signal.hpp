#pragma once
// A wake-up signal of capacity one that carries no data. Senders never wait for the receiver, and
// any number of wake-ups sent before the receiver waits again count as one.
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/api/clock.hpp"

namespace quorvel::desktop {

class WakeSignal {
  public:
    // Leaves one pending wake-up (nothing more when one is pending already).
    void offer() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        woken_.notify_all();
    }

    // Takes the pending wake-up, if there is one; never waits.
    bool try_take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, false);
    }

    // Waits until a wake-up is pending or `timeout` has passed on the clock, and takes the wake-up;
    // true when woken.
    bool wait_for(platform::Clock& clock, platform::Clock::Duration timeout) {
        std::unique_lock lock(mutex_);
        const auto deadline = clock.monotonic_now() + timeout;
        while (!pending_) {
            if (clock.wait_until(lock, woken_, deadline) == std::cv_status::timeout) break;
        }
        return std::exchange(pending_, false);
    }

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = false;
};

}  // namespace quorvel::desktop
