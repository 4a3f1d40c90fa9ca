/*
 * Starts a background thread that turns clipboard changes into queued sequence numbers, and holds
 * the starter until that thread reports how it went. The starter fills the sender slot in
 * CaptureSlots before the thread exists, then waits on a Readiness shared with it. On the thread,
 * ListenerHooks reports the outcome first and forwards changes only after a success.
 */
#include "clipboard/listener.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::desktop::clipboard {

namespace {

constexpr std::string_view ended_unready_text = "Clipboard listener ended before it was ready";
constexpr std::string_view ready_timeout_text = "Clipboard listener did not report readiness in time";

// Carries exactly one message from the listener thread to the starter: success or a failure text.
struct Readiness {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Status> message;

    void send(Status outcome) {
        std::lock_guard lock(mutex);
        // The first message wins, so the closing send in clipboard_listener_thread cannot replace
        // an earlier report.
        if (message) return;
        message = std::move(outcome);
        arrived.notify_all();
    }

    std::optional<Status> wait(platform::Clock& clock, platform::Clock::Duration deadline) {
        std::unique_lock lock(mutex);
        while (!message) {
            // The loop absorbs spurious wakeups. After a timeout the message is still read under
            // the lock, so one that arrived at the last moment is returned.
            if (clock.wait_until(lock, arrived, deadline) == std::cv_status::timeout) break;
        }
        return message;
    }
};

class ListenerHooks final : public platform::ClipboardListenerHooks {
  public:
    ListenerHooks(platform::Clipboard& clipboard, CaptureSlots& slots, Readiness& readiness)
        : clipboard_(clipboard), slots_(slots), readiness_(readiness) {}

    void ready(Status outcome) override {
        if (!outcome) {
            readiness_.send(std::move(outcome));
            return;
        }
        // The exchange tests and sets the flag in one step, so of two listeners only one can find
        // it false.
        if (slots_.listener_window.exchange(true)) {
            readiness_.send(fail(std::string(listener_exists_text)));
            return;
        }
        listening_ = true;
        readiness_.send({});
    }

    void changed() override {
        // Changes that arrive before a successful ready(), or after a refused one, are dropped
        // here.
        if (listening_) on_clipboard_update(clipboard_, slots_);
    }

  private:
    platform::Clipboard& clipboard_;
    CaptureSlots& slots_;
    Readiness& readiness_;
    bool listening_ = false;  // this thread only
};

// The body of "clipboard-events". The listener runs for the life of the process.
void clipboard_listener_thread(platform::Clipboard& clipboard, CaptureSlots& slots, Readiness& readiness) {
    ListenerHooks hooks(clipboard, slots, readiness);
    try {
        clipboard.listen(hooks);
    } catch (...) {
    }
    // A listener that returned without a report failed to start (no-op after a report).
    readiness.send(fail(std::string(ended_unready_text)));
}

}  // namespace

void on_clipboard_update(platform::Clipboard& clipboard, CaptureSlots& slots) {
    // The acquire load pairs with the release store in start_clipboard_listener: whoever sees true
    // also sees the constructed notice_sender.
    if (!slots.sender_ready.load(std::memory_order_acquire)) return;
    if (!slots.notice_sender->offer(clipboard.sequence_number())) slots.notice_overflow.store(true);
}

Result<NoticeReceiver> start_clipboard_listener(platform::Platform& platform,
                                                const std::shared_ptr<ProcessWide>& process) {
    auto [sender, receiver] = make_notice_queue(notice_queue_capacity);
    CaptureSlots& slots = process->capture;
    // Claimed is set before the slot is filled and ready after it, so a second caller never
    // touches a sender that is in use.
    if (slots.sender_claimed.exchange(true)) return fail(std::string(listener_started_text));
    slots.notice_sender.emplace(std::move(sender));
    slots.sender_ready.store(true, std::memory_order_release);

    auto readiness = std::make_shared<Readiness>();
    platform::Clipboard* clipboard = &platform.clipboard;
    // The thread shares ownership of process and readiness, because the starter may time out and
    // return first. The clipboard is a plain pointer, so the platform must outlive the thread.
    auto thread = platform.threads.start({"clipboard-events", 0}, [clipboard, process, readiness] {
        clipboard_listener_thread(*clipboard, process->capture, *readiness);
    });
    if (!thread) return std::unexpected(thread.error());
    thread->reset();  // detached: the listener runs for the life of the process

    auto outcome = readiness->wait(platform.clock, platform.clock.monotonic_now() + listener_ready_timeout);
    if (!outcome) return fail(std::string(ready_timeout_text));
    if (!*outcome) return std::unexpected(outcome->error());
    // A structured binding is not moved implicitly on return, and the receiver cannot be copied.
    return std::move(receiver);
}

}  // namespace quorvel::desktop::clipboard
