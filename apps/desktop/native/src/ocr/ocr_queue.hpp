#pragma once
// The background recognition queue "image-ocr-queue": every image in the history gets its text
// without the user asking. The worker asks the store for up to 8 images that lack a text of this
// pipeline's version (newest first), recognises them one after the other through the OCR task with
// a pause after each, and asks again at once; it waits on the wake signal (at most a minute) only
// when nothing was found, the question failed, or a failed recognition could not be booked for its
// retry. That last wait keeps a store that refuses writes (a read-only or full disk) from having
// the same images recognised again and again without pause.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "ocr/ocr_wake.hpp"

namespace quorvel::desktop::ocr {

inline constexpr std::chrono::seconds queue_wait{60};
inline constexpr std::chrono::milliseconds pause_after_image{100};
inline constexpr std::chrono::seconds pause_after_failed_booking{1};
inline constexpr const char* queue_thread_name = "image-ocr-queue";

// What the worker does outside itself: the program's own port is made by start_ocr_queue, tests
// drive the worker through their own.
class OcrQueuePort {
  public:
    enum class Booking { booked, skipped, failed };  // skipped: the AppRuntime lock was unusable

    virtual ~OcrQueuePort() = default;
    // The next candidates; nothing when the AppRuntime lock is unusable or the question failed.
    virtual std::optional<std::vector<std::string>> candidates() = 0;
    // Runs the OCR task for the image (no language, no force) to its end; true when it succeeded.
    virtual bool recognize(const std::string& id) = 0;
    virtual Booking book_retry(const std::string& id) = 0;
    virtual void pause(std::chrono::milliseconds duration) = 0;
    virtual OcrWakeReceiver::Woken wait(std::chrono::seconds limit) = 0;
    // The process is ending: the worker stops at its next step.
    virtual bool ended() = 0;
};

// The body of "image-ocr-queue"; returns when the process ends or the wake signal is closed.
void ocr_backfill_worker(OcrQueuePort& port);

// Creates the wake signal and starts the worker on its own thread; "OCR worker already started"
// for a second start, the system's text when the thread cannot be started.
Status start_ocr_queue(App& app, const AppState& state);

// Tells the queue there may be new work, without waiting; see wake_ocr_queue(OcrWakeSlot&).
inline void wake_ocr_queue(App& app) {
    wake_ocr_queue(app.process_wide().ocr_wake);
}

}  // namespace quorvel::desktop::ocr
