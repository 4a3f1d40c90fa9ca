#include "server.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_limits.hpp"
#include "work_queue.hpp"

namespace quorvel::sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Response = http::response<http::string_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection waits for the peer's close_notify, and then still reads what the
// peer sends: closing a socket with unread bytes resets the connection, and the reset can destroy
// the answer before the peer reads it.
constexpr auto tls_close_limit = std::chrono::seconds(1);
constexpr auto linger_limit = std::chrono::seconds(2);
// How often a delay or stall of the fault rules looks whether it should end early: Asio's timers
// have no way to wait on the rules themselves, and rules that change end a pause within this.
constexpr auto fault_check = std::chrono::milliseconds(20);
// How long a stopping gateway lets the requests under way finish.
constexpr auto stop_grace = std::chrono::seconds(10);
// Open files kept for everything but connections: the database's, the mail relay's, files.
constexpr std::size_t spare_descriptors = 64;
// Bytes asked of TLS at a time for a request's header; a connection that waits for its next
// request holds only a small buffer for it, as idle ones are many.
constexpr std::size_t header_read_size = 4096;
constexpr std::size_t idle_read_size = 512;
// What a client refused for load is told to wait, in seconds.
constexpr const char* retry_after = "2";

// The bytes of request bodies that the connections hold at once, bounded.
class BodyBudget {
  public:
    explicit BodyBudget(std::size_t limit) : limit_(limit) {}
    bool take(std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void give_back(std::size_t bytes) { used_ -= bytes; }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

// A request body's share of the budget, given back when the request is done with.
class BodyShare {
  public:
    explicit BodyShare(BodyBudget& budget) : budget_(budget) {}
    ~BodyShare() { budget_.give_back(bytes_); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;
    // Raises the share to `bytes`; false when the budget has no room.
    bool grow_to(std::size_t bytes) {
        if (bytes <= bytes_) return true;
        if (!budget_.take(bytes - bytes_)) return false;
        bytes_ = bytes;
        return true;
    }

  private:
    BodyBudget& budget_;
    std::size_t bytes_ = 0;
};

// Everything the server runs on. Destroyed in reverse: the workers (expiring what they still
// hold), the sockets and the handlers still queued, then what they use.
struct Core {
    explicit Core(RequestHandler& handler) : handler(handler) {}

    RequestHandler& handler;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::unique_ptr<ConnectionLimits> limits;
    std::unique_ptr<BodyBudget> bodies;
    std::chrono::seconds handshake_limit{5};
    std::chrono::seconds idle_limit{30};
    std::chrono::seconds header_limit{5};
    std::size_t worker_count = 1;
    unsigned io_threads = 1;

    // Requests read whole and not yet answered; a stopping gateway waits for them.
    std::mutex busy_mutex;
    std::condition_variable idle;
    std::size_t busy = 0;
    std::atomic<bool> stopping{false};

    asio::io_context io;
    // The acceptor is used by the accept loop and by stop(), from any I/O thread: on a strand.
    asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
    tcp::acceptor acceptor{accept_strand};
    std::unique_ptr<WorkQueue> workers;
    std::unique_ptr<WorkQueue> mail_workers;
};

void report_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gateway: a connection failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "gateway: a connection failed\n");
    }
}

// IPv4 peers of a dual-stack socket count as the IPv4 address they are.
std::string address_text(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

// Errors of the HTTP parser that mean the bytes are not HTTP as it must be; a peer that only
// stopped sending is not one.
bool is_framing_error(const error_code& error) {
    return error.category() == http::make_error_code(http::error::bad_method).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message &&
           error != http::error::short_read;
}

Reply error_reply(int status, const char* code, std::string message) {
    return Reply{status, refusal_body(Refusal{status, code, std::move(message)}), {}};
}

Reply bad_request(std::string message) {
    return error_reply(400, "BAD_REQUEST", std::move(message));
}

Reply too_large(std::size_t cap) {
    return error_reply(413, "PAYLOAD_TOO_LARGE",
                       "The body is larger than the " + std::to_string(cap) + " bytes this path reads");
}

// A refusal for load: the client may try again shortly.
Reply unavailable(std::string message) {
    Reply reply = error_reply(503, "SERVICE_UNAVAILABLE", std::move(message));
    reply.headers.emplace_back("Retry-After", retry_after);
    return reply;
}

// The answer to a HEAD request has the head alone, whatever the reply's body: a client reads none.
Response response_of(Reply reply, bool keep_alive, bool head_only, unsigned version) {
    Response response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    if (!reply.body.empty() && !head_only) response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    if (!head_only) response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
    // HTTP/1.0 closes after each answer unless told otherwise.
    if (keep_alive && version < 11) response.set(http::field::connection, "keep-alive");
    response.prepare_payload();
    return response;
}

Request head_of(const http::request<http::string_body>& message, const std::string& address) {
    Request request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.remote_addr = address;
    return request;
}

// What is wrong with a header that Beast's parser took, if anything: requests this service does
// not read as Beast would, or that a proxy in front could read otherwise.
std::optional<std::string> header_fault(const http::request<http::string_body>& message) {
    if (message.count(http::field::host) != 1) return "The request must name its host exactly once";
    if (auto codings = message.count(http::field::transfer_encoding); codings > 0) {
        // Only chunked has a meaning here; anything else would leave the body's end in doubt.
        if (codings != 1 || !beast::iequals(message[http::field::transfer_encoding], "chunked") ||
            message.version() < 11) {
            return "The request's Transfer-Encoding must be chunked alone, on HTTP/1.1";
        }
    }
    return std::nullopt;
}

void drop(beast::tcp_stream& tcp) {
    error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);
}

// Ends a connection after its last answer: TLS's close_notify, waited for a moment for the
// peer's; then nothing more is written, and what the peer still sends is read and dropped until
// it closes too or a moment has passed.
asio::awaitable<void> close_gently(Stream& stream) {
    auto& tcp = beast::get_lowest_layer(stream);
    error_code ignored;
    // The stream's own time limit would close the socket; this one only cancels the wait.
    tcp.expires_never();
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(tls_close_limit);
    limit.async_wait([&tcp](error_code error) {
        if (!error) tcp.cancel();
    });
    co_await stream.async_shutdown(use_tuple);
    limit.cancel();
    tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp.expires_after(linger_limit);
    std::array<char, 4096> dropped;
    for (;;) {
        auto [error, size] = co_await tcp.async_read_some(asio::buffer(dropped), use_tuple);
        if (error) break;
    }
    tcp.socket().close(ignored);
}

// Answers, then closes unless the connection is kept.
asio::awaitable<bool> answer_with(Stream& stream, Response response) {
    auto& tcp = beast::get_lowest_layer(stream);
    bool keep = response.keep_alive();
    tcp.expires_after(reply_time_limit);
    auto [error, size] = co_await http::async_write(stream, response, use_tuple);
    if (error) co_return false;
    if (!keep) co_await close_gently(stream);
    co_return keep;
}

// Answers once, then closes: for a request after which nothing on the connection can be trusted
// to be where it seems (a framing error, a body not read).
asio::awaitable<bool> refuse_and_close(Stream& stream, Reply reply) {
    co_await answer_with(stream, response_of(std::move(reply), false, false, 11));
    co_return false;
}

// A delay or stall of the fault rules: on a timer, so it holds no thread.
asio::awaitable<void> pause(std::chrono::milliseconds time, const std::function<bool()>& waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto end = std::chrono::steady_clock::now() + time;
    for (auto now = std::chrono::steady_clock::now(); now < end && (!waiting || waiting());
         now = std::chrono::steady_clock::now()) {
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - now, fault_check));
        co_await timer.async_wait(use_tuple);
    }
}

// Whether the peer has not closed or half-closed its side; seen without reading, so also behind
// bytes it sent first.
bool peer_still_there(int descriptor) {
    pollfd look{descriptor, POLLRDHUP, 0};
    return ::poll(&look, 1, 0) <= 0 || (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

Answer run_work(const std::function<Answer()>& work) {
    try {
        return work();
    } catch (...) {
        report_failure(std::current_exception());
    }
    return Answer(error_reply(500, "INTERNAL", "The service could not complete the request"));
}

Answer expired_answer(WorkQueue::Expiry expiry) {
    switch (expiry) {
        case WorkQueue::Expiry::gone:
            return Answer::dropped();
        case WorkQueue::Expiry::late:
            return Answer(unavailable("The request waited too long for the service; try again"));
        case WorkQueue::Expiry::full:
        case WorkQueue::Expiry::stopped:
            break;
    }
    return Answer(unavailable("The service is busy; try again in a moment"));
}

// Runs the work on a worker of the queue and comes back to the connection's strand with its
// answer, or with the queue's refusal.
asio::awaitable<Answer> on_worker(WorkQueue& queue, const std::function<Answer()>& work, int descriptor) {
    auto start = [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto finish = [shared](Answer answer) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor,
                       [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        };
        queue.push({[&work, finish] { finish(run_work(work)); },
                    [finish](WorkQueue::Expiry expiry) { finish(expired_answer(expiry)); },
                    [descriptor] { return peer_still_there(descriptor); }});
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(start,
                                                                                         asio::use_awaitable);
}

struct Busy {
    Core& core;
    explicit Busy(Core& core) : core(core) {
        std::lock_guard lock(core.busy_mutex);
        ++core.busy;
    }
    ~Busy() {
        {
            std::lock_guard lock(core.busy_mutex);
            --core.busy;
        }
        core.idle.notify_all();
    }
};

using Parser = http::request_parser<http::string_body>;

enum class HeadRead { complete, ended, too_large, folded, malformed };

// Where the header in the bytes ends (past its blank line, with or without CRs), from `from` on.
std::optional<std::size_t> header_end(std::string_view bytes, std::size_t from) {
    for (auto at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::nullopt;
}

// Reads a request's header into the parser. The wait for its first byte has the idle limit, the
// rest the header limit. The bytes are looked at before the parser takes them: it reads a folded
// line (a line starting with a space) as part of the one before, which a proxy in front may not.
asio::awaitable<HeadRead> read_head(Core& core, Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
    auto& tcp = beast::get_lowest_layer(stream);
    auto read_more = [&](std::size_t wanted) -> asio::awaitable<bool> {
        auto room = std::min(wanted, buffer.max_size() - buffer.size());
        auto [error, size] = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
        buffer.commit(size);
        co_return !error;
    };
    if (buffer.size() == 0) {
        tcp.expires_after(core.idle_limit);
        if (!co_await read_more(idle_read_size)) co_return HeadRead::ended;
    }
    tcp.expires_after(core.header_limit);
    std::size_t searched = 0;
    std::optional<std::size_t> end;
    for (;;) {
        std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        end = header_end(bytes, searched);
        if (end) break;
        if (bytes.size() >= header_cap) co_return HeadRead::too_large;
        searched = bytes.size() > 2 ? bytes.size() - 2 : 0;
        if (!co_await read_more(header_read_size)) co_return HeadRead::ended;
    }
    if (*end > header_cap) co_return HeadRead::too_large;
    std::string_view head(static_cast<const char*>(buffer.data().data()), *end);
    for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head[at + 1] == ' ' || head[at + 1] == '\t') co_return HeadRead::folded;
    }
    error_code error;
    auto used = parser.put(asio::buffer(head.data(), head.size()), error);
    if (error == http::error::header_limit) co_return HeadRead::too_large;
    if (error || !parser.is_header_done()) co_return HeadRead::malformed;
    buffer.consume(used);
    co_return HeadRead::complete;
}

// Reads the body into the parser, holding its bytes against the gateway's budget: a length given
// up front is taken at once, a chunked body's as its chunks come. The error is the parser's, or
// no_buffer_space when the budget has no room.
asio::awaitable<error_code> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                      BodyShare& share, std::size_t cap) {
    auto& tcp = beast::get_lowest_layer(stream);
    parser.body_limit(cap);
    auto chunk_header = [&](std::uint64_t size, std::string_view extensions, error_code& error) {
        if (extensions.size() > chunk_extensions_cap) {
            error = http::error::bad_chunk_extension;
            return;
        }
        // The body grows by doubling, within the path's cap, so that many small chunks are not
        // copied again and again; the budget holds what is reserved.
        auto& body = parser.get().body();
        auto needed = body.size() + static_cast<std::size_t>(std::min<std::uint64_t>(size, cap));
        if (needed <= body.capacity()) return;
        auto reserve = std::min(cap, std::max(needed, 2 * body.capacity()));
        if (!share.grow_to(reserve)) {
            error = asio::error::no_buffer_space;
            return;
        }
        body.reserve(reserve);
    };
    parser.on_chunk_header(chunk_header);
    tcp.expires_after(body_time_limit);
    auto [error, size] = co_await http::async_read(stream, buffer, parser, use_tuple);
    co_return error;
}

// Reads, answers and writes one request; false when the connection is to end.
asio::awaitable<bool> serve_request(Core& core, Stream& stream, beast::flat_buffer& buffer,
                                    const std::string& address) {
    auto& tcp = beast::get_lowest_layer(stream);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(header_cap));
    // The body's cap depends on the path; the parser would hold a Content-Length against its own.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    switch (co_await read_head(core, stream, buffer, parser)) {
        case HeadRead::complete:
            break;
        case HeadRead::ended:
            co_return false;
        case HeadRead::too_large:
            co_return co_await refuse_and_close(
                stream, bad_request("The request's header is larger than the " + std::to_string(header_cap) +
                                    " bytes this service reads"));
        case HeadRead::folded:
            co_return co_await refuse_and_close(stream,
                                                bad_request("The request's header has a folded line"));
        case HeadRead::malformed:
            co_return co_await refuse_and_close(stream, bad_request("The request is not well-formed HTTP"));
    }
    auto& message = parser.get();
    bool head_only = message.method() == http::verb::head;
    if (auto fault = header_fault(message)) co_return co_await refuse_and_close(stream, bad_request(*fault));

    Request request = head_of(message, address);
    Entry entry = core.handler.enter(request);
    bool body_follows = !parser.is_done();
    if (entry.answer) {
        // A body it announced is not read, so what follows on the connection is in doubt.
        bool keep = message.keep_alive() && !body_follows && !core.stopping;
        co_return co_await answer_with(
            stream, response_of(std::move(*entry.answer), keep, head_only, message.version()));
    }
    std::size_t cap = entry.body_cap;
    if (auto length = parser.content_length(); length && *length > cap) {
        co_return co_await refuse_and_close(stream, too_large(cap));
    }
    BodyShare share(*core.bodies);
    if (body_follows) {
        if (auto length = parser.content_length(); length && !share.grow_to(*length)) {
            co_return co_await refuse_and_close(
                stream, unavailable("The service is receiving too much at once; try again in a moment"));
        }
        // HTTP/1.0 has no 100 Continue; such a client sends its body anyway.
        if (message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            tcp.expires_after(reply_time_limit);
            auto [error, size] = co_await http::async_write(stream, go_on, use_tuple);
            if (error) co_return false;
        }
        auto body_error = co_await read_body(stream, buffer, parser, share, cap);
        if (body_error == http::error::body_limit)
            co_return co_await refuse_and_close(stream, too_large(cap));
        if (body_error == asio::error::no_buffer_space) {
            co_return co_await refuse_and_close(
                stream, unavailable("The service is receiving too much at once; try again in a moment"));
        }
        if (body_error == http::error::buffer_overflow) {
            co_return co_await refuse_and_close(
                stream, bad_request("A chunk line or trailer of the request is larger than the " +
                                    std::to_string(read_buffer_cap) + " bytes this service reads"));
        }
        if (is_framing_error(body_error)) {
            co_return co_await refuse_and_close(stream,
                                                bad_request("The request's body is not well-formed HTTP"));
        }
        if (body_error) co_return false;
    }

    Busy busy(core);
    bool keep_alive = message.keep_alive();
    unsigned version = message.version();
    request.body = std::move(message.body());
    Plan plan = core.handler.prepare(std::move(request));
    tcp.expires_never();
    if (plan.delay.count() > 0) co_await pause(plan.delay, plan.waiting);
    auto& queue = entry.lane == Lane::mail ? *core.mail_workers : *core.workers;
    Answer answer = co_await on_worker(queue, plan.work, tcp.socket().native_handle());
    if (answer.drop) {
        if (answer.stall.count() > 0) co_await pause(answer.stall, plan.waiting);
        drop(tcp);
        co_return false;
    }
    keep_alive = keep_alive && !answer.cut && !core.stopping;
    auto response = response_of(std::move(answer.reply), keep_alive, head_only, version);
    if (answer.cut) {
        // The head promises the whole body; only its first bytes follow.
        auto whole = response.body().size();
        response.body().resize(std::min(*answer.cut, whole));
        response.content_length(whole);
    }
    co_return co_await answer_with(stream, std::move(response));
}

asio::awaitable<void> serve_connection(Core& core, tcp::socket socket, std::string address, std::string key) {
    struct Counted {
        ConnectionLimits& limits;
        const std::string& key;
        ~Counted() { limits.release(key); }
    } counted{*core.limits, key};
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream tcp(std::move(socket));

    // The handshake's limit runs from the accept. The TLS state is made only once the peer has
    // sent its first bytes, so a connection that sends nothing costs little more than its socket.
    tcp.expires_after(core.handshake_limit);
    beast::flat_buffer buffer(read_buffer_cap);
    auto [first_error, first_size] = co_await tcp.async_read_some(buffer.prepare(1536), use_tuple);
    if (first_error) co_return;
    buffer.commit(first_size);
    Stream stream(std::move(tcp), core.tls);
    auto [handshake_error, used] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, buffer.data(), use_tuple);
    if (handshake_error) co_return;
    buffer.clear();
    buffer.shrink_to_fit();

    while (co_await serve_request(core, stream, buffer, address)) {
        // A large request's buffer is not kept while the connection waits for the next one.
        if (buffer.size() == 0) buffer.shrink_to_fit();
    }
}

asio::awaitable<void> accept_connections(Core& core) {
    asio::steady_timer later(core.accept_strand);
    for (;;) {
        auto [error, socket] = co_await core.acceptor.async_accept(asio::make_strand(core.io), use_tuple);
        if (!core.acceptor.is_open() || error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of open files or memory, say: try again in a moment instead of at once.
            later.expires_after(std::chrono::milliseconds(100));
            co_await later.async_wait(use_tuple);
            continue;
        }
        error_code peer_error;
        auto peer = socket.remote_endpoint(peer_error);
        if (peer_error) continue;
        std::string address = address_text(peer.address());
        std::string key = bound_key(address);
        // Past a bound the connection is closed at once, before any TLS.
        if (!core.limits->admit(key)) continue;
        auto executor = socket.get_executor();
        asio::co_spawn(
            executor,
            serve_connection(core, tcp::socket(std::move(socket)), std::move(address), std::move(key)),
            report_failure);
    }
}

// Raises the soft limit of open files as far as needed and allowed; the connections that fit it.
std::size_t connections_that_fit(std::size_t wanted, std::size_t reserved) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    rlim_t needed = wanted + reserved;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return wanted;
    return limit.rlim_cur > reserved + 1 ? static_cast<std::size_t>(limit.rlim_cur) - reserved : 1;
}

}  // namespace

struct Server::State {
    explicit State(RequestHandler& handler) : core(handler) {}
    Core core;
};

Server::Server(RequestHandler& handler) : state_(std::make_unique<State>(handler)) {}

Server::~Server() = default;

std::expected<int, std::string> Server::bind(const GatewayConfig& config) {
    Core& core = state_->core;
    error_code error;
    core.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                             asio::ssl::context::single_dh_use,
                         error);
    SSL_CTX_set_min_proto_version(core.tls.native_handle(), TLS1_2_VERSION);
    if (!error) core.tls.use_certificate_chain_file(config.tls_certificate.string(), error);
    if (!error)
        core.tls.use_private_key_file(config.tls_private_key.string(), asio::ssl::context::pem, error);
    if (error || SSL_CTX_check_private_key(core.tls.native_handle()) != 1) {
        return std::unexpected("cannot use the certificate " + config.tls_certificate.string() +
                               " with the key " + config.tls_private_key.string());
    }

    auto wanted = static_cast<std::size_t>(config.max_connections);
    std::size_t connections = connections_that_fit(
        wanted, static_cast<std::size_t>(config.database_connections) + spare_descriptors);
    if (connections < wanted) {
        std::fprintf(stderr,
                     "quorvel-sync-gateway: the limit of open files leaves room for %zu connections, not the "
                     "%zu of max_connections\n",
                     connections, wanted);
    }
    core.limits = std::make_unique<ConnectionLimits>(
        connections, static_cast<std::size_t>(config.max_connections_per_address));
    core.bodies = std::make_unique<BodyBudget>(static_cast<std::size_t>(config.max_body_memory_mib) * mib);
    core.handshake_limit = std::chrono::seconds(config.tls_handshake_seconds);
    core.idle_limit = std::chrono::seconds(config.idle_seconds);
    core.header_limit = std::chrono::seconds(config.request_header_seconds);
    core.worker_count = static_cast<std::size_t>(config.worker_threads > 0 ? config.worker_threads
                                                                           : config.database_connections);
    core.io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);

    std::string where = config.listen_host;
    if (config.listen_port != 0) where += ":" + std::to_string(config.listen_port);
    tcp::resolver resolver(core.io);
    auto endpoints = resolver.resolve(config.listen_host, std::to_string(config.listen_port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || endpoints.empty()) return std::unexpected("cannot listen on " + where);
    tcp::endpoint endpoint = *endpoints.begin();
    core.acceptor.open(endpoint.protocol(), error);
    if (!error) core.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) core.acceptor.bind(endpoint, error);
    if (!error) core.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected("cannot listen on " + where);
    return core.acceptor.local_endpoint().port();
}

bool Server::serve() {
    Core& core = state_->core;
    if (!core.acceptor.is_open()) return false;
    // A few workers of their own for the paths that send mail: a relay that is slow holds them,
    // not the workers every other path needs.
    std::size_t mail_count = std::clamp<std::size_t>(core.worker_count / 4, 2, 8);
    core.workers = std::make_unique<WorkQueue>(core.worker_count, queue_per_worker * core.worker_count,
                                               queue_wait_limit);
    core.mail_workers =
        std::make_unique<WorkQueue>(mail_count, queue_per_worker * mail_count, queue_wait_limit);
    asio::co_spawn(core.accept_strand, accept_connections(core), report_failure);
    std::vector<std::thread> threads;
    for (unsigned n = 1; n < core.io_threads; ++n) threads.emplace_back([&core] { core.io.run(); });
    core.io.run();
    for (auto& thread : threads) thread.join();
    core.workers.reset();
    core.mail_workers.reset();
    return true;
}

void Server::stop() {
    Core& core = state_->core;
    core.stopping = true;
    asio::post(core.accept_strand, [&core] {
        error_code ignored;
        core.acceptor.close(ignored);
    });
    {
        std::unique_lock lock(core.busy_mutex);
        core.idle.wait_for(lock, stop_grace, [&] { return core.busy == 0; });
    }
    core.io.stop();
}

}  // namespace quorvel::sync
