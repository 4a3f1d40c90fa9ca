#pragma once
// The asynchronous HTTPS client of the background reads: a request is a task on the program's
// asynchronous runtime that suspends while the network works, so no thread of the runtime waits
// for a reply. libcurl's multi interface runs on the runtime's executor (one strand), told by
// Asio when a socket is ready or a time-out is due. Copies are handles of one client.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

#include "cloud/transport/http.hpp"

namespace quorvel::desktop::cloud {

class AsyncHttpClient {
  public:
    static Result<AsyncHttpClient> create(asio::any_io_executor executor, HttpClientSettings settings);

    // Keep the returned awaitable in a named variable before co_await (see run_blocking).
    asio::awaitable<HttpOutcome> send(HttpRequest request) const;
    const HttpClientSettings& settings() const;

  private:
    struct Engine;
    explicit AsyncHttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<Engine> engine_;
};

}  // namespace quorvel::desktop::cloud
