#pragma once
// The asynchronous runtime of the commands: a few worker threads that run command tasks
// (coroutines), and an elastic pool of blocking workers for everything that blocks (store,
// clipboard, OCR, files, network). Command tasks never block a worker thread: they hand blocking
// work to the pool with run_blocking and are resumed on a worker when it is done.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::desktop {

class AsyncRuntime {
  public:
    // `workers` threads run tasks. The blocking pool starts one more thread whenever its jobs
    // (queued or running) outnumber its threads, up to `max_blocking` threads; from then on jobs
    // queue until a thread is free.
    explicit AsyncRuntime(std::size_t workers = 2, std::size_t max_blocking = 64);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    asio::any_io_executor executor() const;

    // Starts a task on the workers; nobody waits for it. An exception that leaves it is dropped.
    void spawn(asio::awaitable<void> task) { asio::co_spawn(executor(), std::move(task), asio::detached); }

    // Queues a job on the blocking pool and returns at once. An exception that leaves it is dropped.
    void post_blocking(std::function<void()> job);

    // Runs `job` on a blocking worker and resumes the calling task with its value. Empty when the job
    // did not complete: it ended abnormally (threw) or the pool dropped it without running it.
    template <class T, class Job>
    asio::awaitable<std::optional<T>> run_blocking(Job job);

    // Waits until every task and job has ended, then stops the threads. For tests and tools: the
    // program itself never joins its workers at exit.
    void stop();

    // Threads of the blocking pool started so far.
    std::size_t blocking_threads() const;

  private:
    struct Pools;
    std::unique_ptr<Pools> pools_;
};

namespace runtime_detail {

// Resumes the waiting task exactly once: with the job's value, or empty when the job threw or was
// destroyed without running. Holds the task's executor busy until then, so stop() waits for it.
template <class T, class Handler>
class Completion {
  public:
    Completion(Handler handler, asio::any_io_executor executor)
        : handler_(std::move(handler)),
          work_(asio::make_work_guard(executor)),
          executor_(std::move(executor)) {}

    void finish(std::optional<T> value) {
        if (done_.exchange(true)) return;
        asio::post(executor_, [handler = std::move(handler_), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
        work_.reset();
    }

  private:
    Handler handler_;
    asio::executor_work_guard<asio::any_io_executor> work_;
    asio::any_io_executor executor_;
    std::atomic<bool> done_{false};
};

template <class T, class Handler, class Job>
class Ticket {
  public:
    Ticket(std::shared_ptr<Completion<T, Handler>> completion, Job job)
        : completion_(std::move(completion)), job_(std::move(job)) {}
    ~Ticket() { completion_->finish(std::nullopt); }  // a no-op after run()
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    void run() {
        std::optional<T> value;
        try {
            value.emplace(job_());
        } catch (...) {
            value.reset();
        }
        completion_->finish(std::move(value));
    }

  private:
    std::shared_ptr<Completion<T, Handler>> completion_;
    Job job_;
};

}  // namespace runtime_detail

// Temporaries with destructors are kept out of every co_await expression in this program: GCC 12
// may destroy such a temporary twice when the coroutine suspends inside that expression.
template <class T, class Job>
asio::awaitable<std::optional<T>> AsyncRuntime::run_blocking(Job job) {
    auto executor = this->executor();
    auto initiation = [this, executor](auto handler, Job job) {
        using Handler = decltype(handler);
        auto completion =
            std::make_shared<runtime_detail::Completion<T, Handler>>(std::move(handler), executor);
        auto ticket = std::make_shared<runtime_detail::Ticket<T, Handler, Job>>(completion, std::move(job));
        post_blocking([ticket] { ticket->run(); });
    };
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable, std::move(job));
    co_return co_await std::move(operation);
}

}  // namespace quorvel::desktop
