/*
 * Queues each clipboard change that X11Clipboard reports and works through the queue on a thread
 * of its own, offering again what a foreign owner had copied. The callback and run() meet in
 * changes_ under mutex_, and wake_ signals new changes, finished attempts and shutdown alike. The
 * clipboard has to exist before the worker thread starts and has to outlive it.
 */
#include "platform/linux/x11/testing/clipboard_manager.hpp"

namespace quorvel::x11::testing {

namespace {

using namespace std::chrono_literals;

const ReadLimits kLimits{10s, 10s, 30s, std::size_t{64} << 20};

}  // namespace

std::unique_ptr<ClipboardManager> ClipboardManager::start(const std::string& display) {
    std::unique_ptr<ClipboardManager> manager(new ClipboardManager());
    ClipboardManager* raw = manager.get();
    ClipboardOptions options;
    options.display = display;
    options.serve_step_timeout = 10s;
    options.on_change = [raw](const ClipboardState& state) {
        std::lock_guard lock(raw->mutex_);
        raw->changes_.push_back(state);
        raw->wake_.notify_all();
    };
    auto clipboard = X11Clipboard::start(std::move(options));
    if (!clipboard) return nullptr;
    // run() uses clipboard_ without a check, so it is set before the thread starts; changes
    // reported earlier wait in changes_.
    manager->clipboard_ = std::move(*clipboard);
    manager->thread_ = std::thread([raw] { raw->run(); });
    return manager;
}

ClipboardManager::~ClipboardManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    clipboard_.reset();  // its thread reports changes under mutex_, so it goes first
}

bool ClipboardManager::wait_for_takeovers(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, limit, [&] { return takeovers_ >= count; });
}

void ClipboardManager::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !changes_.empty(); });
        if (stopping_) return;
        ClipboardState state = changes_.front();
        changes_.pop_front();
        // Only the newest copy matters, and only one that another client made.
        if (!changes_.empty() || state.owner.kind != ClipboardOwner::Kind::foreign) continue;
        // The change callback needs mutex_ too, so it is not held while the reads wait on another
        // program.
        lock.unlock();
        std::vector<TargetData> copy;
        if (auto targets = clipboard_->read_targets(kLimits)) {
            for (const std::string& target : *targets) {
                // A target that cannot be read is left out, and the rest is still taken over.
                if (auto data = clipboard_->read_target(target, kLimits))
                    copy.push_back({target, std::make_shared<const Bytes>(std::move(*data))});
            }
        }
        // If the counter moved from 7 to 8 during the reads, a newer copy exists and the write is
        // skipped.
        const bool taken = !copy.empty() && clipboard_->state().counter == state.counter &&
                           clipboard_->write(std::move(copy)).has_value();
        lock.lock();
        if (taken) ++takeovers_;
        wake_.notify_all();
    }
}

}  // namespace quorvel::x11::testing
