#include "ocr/ocr_queue.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "ocr/ocr_task.hpp"
#include "quorvel/store/ocr_queue.hpp"

namespace quorvel::desktop::ocr {

namespace {

// The running program's side of the worker. The App is used only while the process has not ended,
// checked under the AppRuntime lock: its runtime then waits for every task started here.
class ProgramPort final : public OcrQueuePort {
  public:
    ProgramPort(App& app, AppState state, OcrWakeReceiver receiver)
        : app_(&app),
          platform_(app.platform()),
          process_(app.process_wide_shared()),
          state_(std::move(state)),
          receiver_(std::move(receiver)) {}

    std::optional<std::vector<std::string>> candidates() override {
        auto runtime = state_.runtime->lock();
        if (!runtime || ended()) return std::nullopt;
        auto ids = (*runtime)->store.use([](HistoryStore& store) { return next_ocr_candidates(store); });
        if (!ids) return std::nullopt;
        return std::move(*ids);
    }

    bool recognize(const std::string& id) override {
        std::future<std::expected<OcrText, std::string>> outcome;
        {
            auto runtime = state_.runtime->lock();
            if (!runtime || ended()) return false;
            outcome =
                asio::co_spawn(app_->runtime().executor(),
                               ocr_background_task(*app_, state_, id, std::nullopt, false), asio::use_future);
        }
        try {
            return outcome.get().has_value();
        } catch (...) {
            return false;  // the task ended abnormally
        }
    }

    Booking book_retry(const std::string& id) override {
        auto runtime = state_.runtime->lock();
        if (!runtime || ended()) return Booking::skipped;
        auto booked =
            (*runtime)->store.use([&](HistoryStore& store) { return schedule_ocr_retry(store, id); });
        return booked ? Booking::booked : Booking::failed;
    }

    void pause(std::chrono::milliseconds duration) override { platform_.clock.sleep_for(duration); }

    OcrWakeReceiver::Woken wait(std::chrono::seconds limit) override {
        return receiver_.wait(platform_.clock, limit);
    }

    bool ended() override { return process_->ended.load(); }

  private:
    App* app_;
    platform::Platform platform_;
    std::shared_ptr<ProcessWide> process_;
    AppState state_;
    OcrWakeReceiver receiver_;
};

}  // namespace

void ocr_backfill_worker(OcrQueuePort& port) {
    while (!port.ended()) {
        auto ids = port.candidates();
        bool wait = !ids || ids->empty();
        for (const std::string& id : ids ? *ids : std::vector<std::string>{}) {
            if (port.ended()) return;
            if (!port.recognize(id) && port.book_retry(id) == OcrQueuePort::Booking::failed) {
                port.pause(pause_after_failed_booking);
                // Asking again at once would give the same images, whose failures stay unbooked.
                wait = true;
            }
            port.pause(pause_after_image);
        }
        if (wait && port.wait(queue_wait) == OcrWakeReceiver::Woken::closed) return;
    }
}

Status start_ocr_queue(App& app, const AppState& state) {
    auto receiver = create_ocr_wake_signal(app.process_wide().ocr_wake);
    if (!receiver) return std::unexpected(receiver.error());
    // Shared, since the thread's body must be copyable; the worker is its only user.
    auto port = std::make_shared<ProgramPort>(app, state, std::move(*receiver));
    auto thread =
        app.platform().threads.start({queue_thread_name, 0}, [port] { ocr_backfill_worker(*port); });
    if (!thread) return std::unexpected(thread.error());
    return {};  // the handle goes: the worker is detached
}

}  // namespace quorvel::desktop::ocr
