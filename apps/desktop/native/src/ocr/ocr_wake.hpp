#pragma once
// The wake signal of the background recognition queue: a channel of capacity 1 without data.
// Whoever may have given the queue new work (the capture worker after an image, the undo commands,
// the sync pass after a received image) offers a wake-up without waiting; any number of wake-ups
// before the worker waits again count as one. The slot exists before the queue starts, and a wake
// while no queue was ever started does nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/api/clock.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::desktop::ocr {

inline constexpr std::string_view ocr_worker_started_text = "OCR worker already started";

class OcrWakeChannel;

class OcrWakeReceiver {
  public:
    enum class Woken { wake_up, timeout, closed };

    explicit OcrWakeReceiver(std::shared_ptr<OcrWakeChannel> channel) : channel_(std::move(channel)) {}
    OcrWakeReceiver(OcrWakeReceiver&&) = default;
    OcrWakeReceiver& operator=(OcrWakeReceiver&&) = default;
    ~OcrWakeReceiver();

    // Waits up to `timeout` on `clock` for the pending wake-up and takes it.
    Woken wait(platform::Clock& clock, platform::Clock::Duration timeout);
    // Takes the pending wake-up without waiting; false when none was pending.
    bool take();

  private:
    std::shared_ptr<OcrWakeChannel> channel_;
};

// The process-wide slot of the signal's sending side: filled at most once, never emptied, read
// without a lock.
class OcrWakeSlot {
  public:
    OcrWakeSlot() = default;
    OcrWakeSlot(const OcrWakeSlot&) = delete;
    OcrWakeSlot& operator=(const OcrWakeSlot&) = delete;
    ~OcrWakeSlot();

    // How many wake-ups were offered since the signal was made (whether or not one was pending).
    std::uint64_t offered() const { return offered_.load(); }

  private:
    friend Result<OcrWakeReceiver> create_ocr_wake_signal(OcrWakeSlot& slot);
    friend void wake_ocr_queue(OcrWakeSlot& slot);
    std::atomic<std::uint64_t> offered_{0};
    std::atomic<bool> claimed_{false};
    std::atomic<bool> filled_{false};
    std::shared_ptr<OcrWakeChannel> channel_;  // written once, before `filled_`
};

// Creates the signal and fills the slot with its sending side; a second call fails with
// "OCR worker already started" and leaves the first signal working.
Result<OcrWakeReceiver> create_ocr_wake_signal(OcrWakeSlot& slot);

// Offers one wake-up without waiting; never fails. Nothing happens while a wake-up is pending,
// when the receiver is gone, or when the slot was never filled.
void wake_ocr_queue(OcrWakeSlot& slot);

}  // namespace quorvel::desktop::ocr
