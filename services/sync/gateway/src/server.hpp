#pragma once
// The gateway's HTTPS server: HTTP/1.1 over TLS on Boost.Beast and Boost.Asio. A few I/O threads
// carry every connection, so an idle or slow one holds a socket and its buffers, never a thread.
// Each connection has a time limit for its TLS handshake, for its wait for a request, and for the
// header of each request, and counts against the bounds of ConnectionLimits; a header may have
// `header_cap` bytes, and what a connection buffers besides a body is bounded. A request that is
// not HTTP as this service reads it (a header too large, conflicting lengths, a transfer coding
// other than chunked, folded lines, no Host or two, a broken request line) is answered 400 once
// and its connection closed, so that nothing after it is read as another request. Handlers run
// on pools of worker threads behind bounded queues (the mail-sending paths on a small pool of
// their own), since they block on the database and the mail relay; a request waits for one
// holding nothing but its connection, and is refused with 503 when the queue is full, when it
// waited too long, or when the bodies being read take more memory than the gateway allows.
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
// What a connection buffers of what it has not parsed yet: a header, a chunk's size line with its
// extensions, or a trailer must fit; a body passes through in pieces.
inline constexpr std::size_t read_buffer_cap = header_cap + 8 * kib;
// Beast throws for a field of 64 KiB, and trailer fields are bounded only by the buffer.
static_assert(read_buffer_cap < 64 * kib);
// The extensions of one chunk; no path reads them.
inline constexpr std::size_t chunk_extensions_cap = 256;
// Requests that may wait for a worker, per worker, and how long one may wait.
inline constexpr std::size_t queue_per_worker = 8;
inline constexpr auto queue_wait_limit = std::chrono::seconds(10);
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

// The workers a request runs on: the paths that send mail have a pool of their own, so that a
// slow relay holds only those.
enum class Lane { general, mail };

// What the gateway makes of a request once its header is in.
struct Entry {
    std::optional<Reply> answer;  // answered at once, without reading a body or waiting for a worker
    std::size_t body_cap = 0;     // the largest body it reads: a longer one is refused with 413 unread
    Lane lane = Lane::general;
};

// What the server asks of the gateway; both on an I/O thread, so neither may block.
class RequestHandler {
  public:
    virtual ~RequestHandler() = default;
    virtual Entry enter(const Request& head) = 0;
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
