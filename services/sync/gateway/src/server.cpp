#include "server.hpp"

#include <openssl/ssl.h>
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
#include <boost/asio/thread_pool.hpp>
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
// How long a closing connection still reads what its peer sends: closing a socket with unread
// bytes resets the connection, and the reset can destroy the answer before the peer reads it.
constexpr auto linger_limit = std::chrono::seconds(2);
// How often a delay or stall of the fault rules looks whether it should end early.
constexpr auto fault_check = std::chrono::milliseconds(20);
// How long a stopping gateway lets the requests under way finish.
constexpr auto stop_grace = std::chrono::seconds(10);
// Open files kept for everything but connections: the database's, the mail relay's, files.
constexpr std::size_t spare_descriptors = 64;

// Everything the server runs on. Destroyed in reverse: the workers, the sockets and the handlers
// still queued, then what they use.
struct Core {
    explicit Core(RequestHandler& handler) : handler(handler) {}

    RequestHandler& handler;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::unique_ptr<ConnectionLimits> limits;
    std::chrono::seconds handshake_limit{5};
    std::chrono::seconds header_limit{5};
    std::size_t worker_count = 1;
    unsigned io_threads = 1;

    // Requests read whole and not yet answered; a stopping gateway waits for them.
    std::mutex busy_mutex;
    std::condition_variable idle;
    std::size_t busy = 0;
    std::atomic<bool> stopping{false};

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<asio::thread_pool> workers;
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

Reply too_large(std::size_t cap) {
    return error_reply(413, "PAYLOAD_TOO_LARGE",
                       "The body is larger than the " + std::to_string(cap) + " bytes this path reads");
}

Response response_of(Reply reply, bool keep_alive) {
    Response response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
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

void drop(beast::tcp_stream& tcp) {
    error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp.socket().close(ignored);
}

// Ends a connection after its last answer: nothing more is written, and what the peer still
// sends is read and dropped until it closes too or a moment has passed.
asio::awaitable<void> close_gently(beast::tcp_stream& tcp) {
    error_code ignored;
    tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp.expires_after(linger_limit);
    std::array<char, 4096> dropped;
    for (;;) {
        auto [error, size] = co_await tcp.async_read_some(asio::buffer(dropped), use_tuple);
        if (error) break;
    }
    tcp.socket().close(ignored);
}

// Answers once, then closes: for a request after which nothing on the connection can be trusted
// to be where it seems (a framing error, a body not read).
asio::awaitable<void> refuse_and_close(Stream& stream, Reply reply) {
    auto response = response_of(std::move(reply), false);
    beast::get_lowest_layer(stream).expires_after(reply_time_limit);
    auto [error, size] = co_await http::async_write(stream, response, use_tuple);
    if (!error) co_await close_gently(beast::get_lowest_layer(stream));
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

// Runs the work on a worker thread and comes back to the connection's strand with its answer.
asio::awaitable<Answer> on_worker(asio::thread_pool& workers, const std::function<Answer()>& work) {
    auto [failure, answer] = co_await asio::co_spawn(
        workers, [&work]() -> asio::awaitable<Answer> { co_return work(); }, use_tuple);
    if (failure) {
        report_failure(failure);
        co_return Answer(error_reply(500, "INTERNAL", "The service could not complete the request"));
    }
    co_return std::move(answer);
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

// Reads, answers and writes one request; false when the connection is to end.
asio::awaitable<bool> serve_request(Core& core, Stream& stream, beast::flat_buffer& buffer,
                                    const std::string& address) {
    auto& tcp = beast::get_lowest_layer(stream);
    // The header's limit runs from the end of the handshake or of the previous answer, so it is
    // also how long a kept-alive connection may wait idle.
    tcp.expires_after(core.header_limit);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_cap));
    // The body's cap depends on the path; the parser would hold a Content-Length against its own.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [header_error, header_size] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (header_error == http::error::header_limit) {
        co_await refuse_and_close(
            stream, error_reply(400, "BAD_REQUEST",
                                "The request's header is larger than the " + std::to_string(header_cap) +
                                    " bytes this service reads"));
    } else if (is_framing_error(header_error)) {
        co_await refuse_and_close(stream,
                                  error_reply(400, "BAD_REQUEST", "The request is not well-formed HTTP"));
    }
    if (header_error) co_return false;

    Request request = head_of(parser.get(), address);
    std::size_t cap = core.handler.body_cap(request);
    if (auto length = parser.content_length(); length && *length > cap) {
        co_await refuse_and_close(stream, too_large(cap));
        co_return false;
    }
    if (!parser.is_done()) {
        parser.body_limit(cap);
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            tcp.expires_after(reply_time_limit);
            auto [error, size] = co_await http::async_write(stream, go_on, use_tuple);
            if (error) co_return false;
        }
        tcp.expires_after(body_time_limit);
        auto [body_error, body_size] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (body_error == http::error::body_limit) {
            co_await refuse_and_close(stream, too_large(cap));
        } else if (is_framing_error(body_error)) {
            co_await refuse_and_close(
                stream, error_reply(400, "BAD_REQUEST", "The request's body is not well-formed HTTP"));
        }
        if (body_error) co_return false;
    }

    Busy busy(core);
    bool keep_alive = parser.get().keep_alive();
    request.body = std::move(parser.get().body());
    Plan plan = core.handler.prepare(std::move(request));
    tcp.expires_never();
    if (plan.delay.count() > 0) co_await pause(plan.delay, plan.waiting);
    Answer answer = co_await on_worker(*core.workers, plan.work);
    if (answer.drop) {
        if (answer.stall.count() > 0) co_await pause(answer.stall, plan.waiting);
        drop(tcp);
        co_return false;
    }
    keep_alive = keep_alive && !answer.cut && !core.stopping;
    auto response = response_of(std::move(answer.reply), keep_alive);
    if (answer.cut) {
        // The head promises the whole body; only its first bytes follow.
        auto whole = response.body().size();
        response.body().resize(std::min(*answer.cut, whole));
        response.content_length(whole);
    }
    tcp.expires_after(reply_time_limit);
    auto [write_error, written] = co_await http::async_write(stream, response, use_tuple);
    if (write_error) co_return false;
    if (!keep_alive) {
        co_await close_gently(tcp);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_connection(Core& core, tcp::socket socket, std::string address) {
    struct Counted {
        ConnectionLimits& limits;
        const std::string& address;
        ~Counted() { limits.release(address); }
    } counted{*core.limits, address};
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream tcp(std::move(socket));

    // The handshake's limit runs from the accept. The TLS state is made only once the peer has
    // sent its first bytes, so a connection that sends nothing costs little more than its socket.
    tcp.expires_after(core.handshake_limit);
    beast::flat_buffer buffer;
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
    asio::steady_timer later(core.io);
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
        // Past a bound the connection is closed at once, before any TLS.
        if (!core.limits->admit(address)) continue;
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(core, tcp::socket(std::move(socket)), std::move(address)),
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
    core.handshake_limit = std::chrono::seconds(config.tls_handshake_seconds);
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
    core.workers = std::make_unique<asio::thread_pool>(core.worker_count);
    asio::co_spawn(core.io, accept_connections(core), report_failure);
    std::vector<std::thread> threads;
    for (unsigned n = 1; n < core.io_threads; ++n) threads.emplace_back([&core] { core.io.run(); });
    core.io.run();
    for (auto& thread : threads) thread.join();
    core.workers->stop();
    core.workers->join();
    return true;
}

void Server::stop() {
    Core& core = state_->core;
    core.stopping = true;
    asio::post(core.io, [&core] {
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
