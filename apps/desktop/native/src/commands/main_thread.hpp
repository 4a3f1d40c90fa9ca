#pragma once
// Window work from a command task: the job runs on the main thread (where every window call
// belongs) and the task resumes on the runtime with its value, without blocking a worker while it
// waits. Empty when the job did not complete: posting it failed, it threw, or it was dropped
// unrun (the loop ended).
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "app/app.hpp"

namespace quorvel::desktop::commands {

// Callers keep the awaitable in a named variable: no temporary with a destructor inside a co_await
// expression (see run_blocking).
template <class T, class Job>
asio::awaitable<std::optional<T>> run_on_main_thread(App& app, Job job) {
    auto executor = app.runtime().executor();
    auto initiation = [&app, executor](auto handler, Job job) {
        using Handler = decltype(handler);
        auto completion =
            std::make_shared<runtime_detail::Completion<T, Handler>>(std::move(handler), executor);
        auto ticket = std::make_shared<runtime_detail::Ticket<T, Handler, Job>>(completion, std::move(job));
        // A job that is never run releases its ticket, which resumes the task with nothing.
        (void)app.platform().shell.post_to_main([ticket] { ticket->run(); });
    };
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        std::move(initiation), asio::use_awaitable, std::move(job));
    co_return co_await std::move(operation);
}

}  // namespace quorvel::desktop::commands
