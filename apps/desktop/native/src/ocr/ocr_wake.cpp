/*
 * Passes wake-ups from any thread to one waiting receiver through a flag guarded by a mutex. Slot
 * and receiver share the channel, and each marks its own end as gone when destroyed, so the other
 * can still use the channel. The slot publishes the channel through an atomic flag, which lets
 * wakers find it without a lock.
 */
#include "ocr/ocr_wake.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorvel::desktop::ocr {

class OcrWakeChannel {
  public:
    void offer() {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return;
        pending_ = true;
        changed_.notify_one();
    }

    bool take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, false);
    }

    OcrWakeReceiver::Woken wait(platform::Clock& clock, platform::Clock::Duration timeout) {
        std::unique_lock lock(mutex_);
        // The deadline is fixed once, so waking without a signal does not lengthen the wait.
        const auto deadline = clock.monotonic_now() + timeout;
        for (;;) {
            // Tested before the sender's end, so a wake-up offered just before the slot went away
            // is still delivered, and the next wait reports closed.
            if (std::exchange(pending_, false)) return OcrWakeReceiver::Woken::wake_up;
            if (!sender_alive_) return OcrWakeReceiver::Woken::closed;
            // A wake-up that arrives together with the timeout wins: the loop goes round again and
            // takes it.
            if (clock.wait_until(lock, changed_, deadline) == std::cv_status::timeout && !pending_)
                return sender_alive_ ? OcrWakeReceiver::Woken::timeout : OcrWakeReceiver::Woken::closed;
        }
    }

    void drop_sender() {
        std::lock_guard lock(mutex_);
        sender_alive_ = false;
        changed_.notify_all();
    }

    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        pending_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool sender_alive_ = true;
    bool receiver_alive_ = true;
};

OcrWakeReceiver::~OcrWakeReceiver() {
    // A moved-from receiver has no channel and must not close the one it handed on.
    if (channel_) channel_->drop_receiver();
}

OcrWakeReceiver::Woken OcrWakeReceiver::wait(platform::Clock& clock, platform::Clock::Duration timeout) {
    return channel_->wait(clock, timeout);
}

bool OcrWakeReceiver::take() {
    return channel_->take();
}

OcrWakeSlot::~OcrWakeSlot() {
    if (filled_.load()) channel_->drop_sender();
}

Result<OcrWakeReceiver> create_ocr_wake_signal(OcrWakeSlot& slot) {
    // The exchange lets one caller through even when two race; the slot stays claimed from then
    // on.
    if (slot.claimed_.exchange(true)) return fail(std::string(ocr_worker_started_text));
    slot.channel_ = std::make_shared<OcrWakeChannel>();
    // Release pairs with the acquire in `wake_ocr_queue`: whoever sees true also sees the channel
    // written above.
    slot.filled_.store(true, std::memory_order_release);
    return OcrWakeReceiver(slot.channel_);
}

void wake_ocr_queue(OcrWakeSlot& slot) {
    if (!slot.filled_.load(std::memory_order_acquire)) return;
    slot.offered_.fetch_add(1);
    slot.channel_->offer();
}

}  // namespace quorvel::desktop::ocr
