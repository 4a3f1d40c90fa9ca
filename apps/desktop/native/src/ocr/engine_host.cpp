/*
 * Runs OCR on a background thread that opens, uses and closes the engine session, while callers
 * wait. recognize queues a request under the mutex, starts the thread if none is running and
 * blocks on a future; engine_thread serves the queue in order and fulfils each promise. The thread
 * ends at shutdown or after an idle time, and a later request starts a new one unless the host is
 * shut. list_languages stays outside the queue, with a thread and session of its own.
 */
#include "ocr/engine_host.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace quorvel::desktop::ocr {

namespace {

// One waiting call. The engine thread sets the promise once, with an outcome or with the error for
// requests left at shutdown.
struct Pending {
    OcrRequest request;
    std::promise<Result<OcrText>> done;
};

}  // namespace

// Shared by the host and its detached thread, so it lives until both let go. The mutex guards
// queue, running and shut. The engine, threads and clock are only referenced and must outlive the
// thread too.
struct OcrEngineHost::State {
    State(platform::OcrEngine& engine, platform::Threads& threads, platform::Clock& clock)
        : engine(engine), threads(threads), clock(clock) {}
    platform::OcrEngine& engine;
    platform::Threads& threads;
    platform::Clock& clock;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Pending>> queue;
    bool running = false;
    bool shut = false;
};

namespace {

using State = OcrEngineHost::State;

// Called without the lock. The session is the caller's, so it carries over from one request to the
// next; if opening fails it stays empty and the next request tries again.
Result<OcrText> serve(State& s, std::unique_ptr<platform::OcrSession>& session, const OcrRequest& request) {
    const platform::OcrEngineTexts texts = s.engine.texts();
    try {
        if (!session) {
            auto begun = s.engine.begin();
            if (!begun) return fail(engine_start_failed_text(texts));
            session = std::move(*begun);
        }
        return recognize_with_local_ocr(*session, texts, s.clock, request);
    } catch (...) {
        // Whatever broke may have left the session unusable: the next recognition opens a new one.
        session.reset();
        return fail(engine_task_ended_text(texts));
    }
}

void engine_thread(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_ptr<platform::OcrSession> session;
    std::unique_lock lock(s.mutex);
    auto idle_until = s.clock.monotonic_now() + engine_idle_release;
    for (;;) {
        // Waking without work waits again for the same deadline, so stray wake-ups do not prolong
        // the idle time.
        while (s.queue.empty() && !s.shut) {
            if (s.clock.wait_until(lock, s.changed, idle_until) == std::cv_status::timeout) break;
        }
        // The queue is looked at again after a timeout, so a request that came in at that moment
        // is still served.
        if (s.shut || s.queue.empty()) break;
        std::shared_ptr<Pending> pending = std::move(s.queue.front());
        s.queue.pop_front();
        // Recognition runs unlocked, so other callers can queue requests and shut_down does not
        // wait for it.
        lock.unlock();
        Result<OcrText> outcome = serve(s, session, pending->request);
        lock.lock();
        // The idle minute starts before the caller hears the outcome, so it counts from this moment.
        idle_until = s.clock.monotonic_now() + engine_idle_release;
        pending->done.set_value(std::move(outcome));
    }
    // A recognition asked from now on starts a new thread.
    s.running = false;
    // Taken under the same lock that clears running, so no request falls between the two threads.
    // Something is left here only after a shutdown.
    std::deque<std::shared_ptr<Pending>> left = std::move(s.queue);
    s.queue.clear();
    lock.unlock();
    session.reset();  // on this thread, where it was opened
    if (left.empty()) return;
    const std::string ended = engine_task_ended_text(s.engine.texts());
    for (auto& pending : left) pending->done.set_value(fail(ended));
}

}  // namespace

OcrEngineHost::OcrEngineHost(platform::OcrEngine& engine, platform::Threads& threads, platform::Clock& clock)
    : state_(std::make_shared<State>(engine, threads, clock)) {}

// Only signals. A recognition in progress runs to its end on the detached thread, which holds its
// own share of the state.
OcrEngineHost::~OcrEngineHost() {
    shut_down();
}

Result<OcrText> OcrEngineHost::recognize(OcrRequest request) {
    auto pending = std::make_shared<Pending>(Pending{std::move(request), {}});
    // The future is taken now because pending moves into the queue below.
    std::future<Result<OcrText>> outcome = pending->done.get_future();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->shut) return fail(engine_task_ended_text(state_->engine.texts()));
        if (!state_->running) {
            // The new thread needs the mutex held here, so it cannot look at the queue before the
            // request is in it. If the start fails, nothing is queued and running stays false.
            auto thread =
                state_->threads.start({engine_thread_name, 0}, [state = state_] { engine_thread(state); });
            if (!thread) return std::unexpected(std::move(thread.error()));
            state_->running = true;  // the handle goes: the thread is detached
        }
        state_->queue.push_back(std::move(pending));
        state_->changed.notify_all();
    }
    return outcome.get();
}

Result<std::vector<OcrLanguage>> OcrEngineHost::list_languages() {
    State& s = *state_;
    const platform::OcrEngineTexts texts = s.engine.texts();
    std::optional<Result<std::vector<OcrLanguage>>> outcome;
    // Capturing by reference works because the join below outlasts the thread's use of these
    // locals.
    auto thread = s.threads.start({engine_thread_name, 0}, [&] {
        try {
            auto session = s.engine.begin();
            if (!session) {
                outcome = fail(engine_start_failed_text(texts));
                return;
            }
            outcome = probe_local_ocr(**session, texts);
        } catch (...) {
            // An exception must not leave the thread; the empty outcome reports it after the join.
            outcome.reset();
        }
    });
    if (!thread) return std::unexpected(std::move(thread.error()));
    (*thread)->join();
    if (!outcome) return fail(engine_task_ended_text(texts));
    return std::move(*outcome);
}

// Final, as nothing sets shut back: later calls to recognize fail at once, and the engine thread
// fails those still queued.
void OcrEngineHost::shut_down() {
    std::lock_guard lock(state_->mutex);
    state_->shut = true;
    state_->changed.notify_all();
}

}  // namespace quorvel::desktop::ocr
