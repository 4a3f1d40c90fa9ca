#pragma once
// The gateway's HTTPS server: HTTP/1.1 over TLS on Boost.Beast and Boost.Asio. A few I/O threads
// carry every connection, so an idle or slow one holds a socket and its buffers, never a thread.
// Each connection has a time limit for its TLS handshake and for the header of each request, and
// counts against the bounds of ConnectionLimits; a header may have `header_cap` bytes. A request
// that is not well-formed HTTP (a header too large, conflicting lengths, a broken request line)
// is answered 400 once and its connection closed, so that nothing after it is read as another
// request. Handlers run on a pool of worker threads, since they block on the database and the mail
// relay; a request waits for one holding nothing but its connection.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config.hpp"
#include "http.hpp"
#include "request.hpp"

namespace quorvel::sync {

// The largest request line and header fields together.
inline constexpr std::size_t header_cap = 16 * kib;
// A body and an answer each have this long to go through; a slow link gets that, not more.
inline constexpr auto body_time_limit = std::chrono::seconds(60);
inline constexpr auto reply_time_limit = std::chrono::seconds(60);

// What goes back for a request.
struct Answer {
    Answer() = default;
    explicit Answer(Reply reply) : reply(std::move(reply)) {}
    // Closes the connection without an answer, after holding the request for `stall`.
    static Answer dropped(std::chrono::milliseconds stall = {}) {
        Answer answer;
        answer.drop = true;
        answer.stall = stall;
        return answer;
    }

    Reply reply;
    bool drop = false;                   // close the connection instead of answering, after `stall`
    std::chrono::milliseconds stall{0};  // with `drop`: hold the request that long first
    std::optional<std::size_t> cut;      // send the head and only so many bytes of the body, then close
};

// How the server answers a request: it waits `delay` (ended early once `waiting` is false), then
// runs `work` on a worker thread and sends its answer.
struct Plan {
    std::chrono::milliseconds delay{0};
    std::function<bool()> waiting;  // whether a delay or a stall goes on; empty: to its end
    std::function<Answer()> work;
};

// What the server asks of the gateway; both on an I/O thread, so neither may block.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    // The largest body the request's path reads, once its header is in: a longer one is refused
    // with 413 before it is read.
    virtual std::size_t body_cap(const Request& head) = 0;
    virtual Plan prepare(Request request) = 0;
};

class Server {
  public:
    explicit Server(RequestHandler& handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads the certificate and key and binds the listening socket; the port (the chosen one when
    // listen_port is 0).
    std::expected<int, std::string> bind(const GatewayConfig& config);
    // Serves until stop(); false when it could not run.
    bool serve();
    // From any thread, also before serve().
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::sync
