/*
 * Sends HTTP requests as awaitable operations by driving one libcurl multi handle from Asio.
 * send() posts a request to the engine's strand, where start() adds it to the multi handle;
 * libcurl then names the sockets and the timeout to wait for through on_socket() and on_timer().
 * When such a wait ends, curl_multi_socket_action() lets libcurl carry on, and collect() passes
 * finished transfers back to the executor of the waiting coroutine. The strand takes the place of
 * locks around the maps and the handles.
 */
#include "cloud/transport/async_http_client.hpp"

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <map>
#include <vector>

#include "cloud/transport/curl_transfer.hpp"
#include "cloud/transport/http_client.hpp"

namespace quorvel::desktop::cloud {

// Everything below runs on `strand`: libcurl's calls back come only from inside the multi calls
// made there.
struct AsyncHttpClient::Engine : std::enable_shared_from_this<Engine> {
    using Done = std::move_only_function<void(HttpOutcome)>;

    // What is waited for on one socket: wanted holds libcurl's latest poll mask, while reading and
    // writing tell whether a wait in that direction is pending, so arm() starts at most one of
    // each. It is shared because a pending wait can outlast the entry in sockets.
    struct Watch {
        explicit Watch(asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
            : descriptor(strand, fd) {}
        asio::posix::stream_descriptor descriptor;
        int wanted = 0;
        bool reading = false;
        bool writing = false;
    };

    // One running request. It lives on the heap so that the transfer keeps its address when the
    // job moves into the map and out again.
    struct Job {
        CurlTransfer transfer;
        Done done;
    };

    Engine(asio::any_io_executor executor, HttpClientSettings s)
        : strand(asio::make_strand(executor)),
          timer(strand),
          settings(std::move(s)),
          multi(curl_multi_init()) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Engine() {
        // No request is running (each holds the engine); closing the cached connections may still
        // call on_socket, which only forgets its watches.
        curl_multi_cleanup(multi);
        // The descriptors must let go without closing, because these sockets belong to libcurl;
        // their destructors would otherwise close the file descriptors.
        for (auto& [fd, watch] : sockets) (void)watch->descriptor.release();
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }

    // Each failure here calls done at once and leaves no job behind. After a successful start,
    // done is called from collect().
    void start(HttpRequest request, Done done) {
        if (settings.refusal) {
            done(fail(*settings.refusal));
            return;
        }
        CURL* easy = nullptr;
        if (!idle.empty()) {
            easy = idle.back();
            idle.pop_back();
        } else {
            easy = curl_easy_init();
        }
        if (!easy) {
            done(fail("the HTTP client cannot start a request"));
            return;
        }
        auto job = std::make_unique<Job>();
        if (auto prepared = job->transfer.prepare(easy, std::move(request), settings); !prepared) {
            curl_easy_reset(easy);
            idle.push_back(easy);
            done(std::unexpected(prepared.error()));
            return;
        }
        job->done = std::move(done);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            curl_easy_reset(easy);
            idle.push_back(easy);
            job->done(fail("the HTTP client cannot start a request"));
            return;
        }
        // Adding the handle makes libcurl ask for a timeout through on_timer(), and that timer's
        // handler gets the transfer going. The handler needs the strand, so it cannot run before
        // the job is registered here.
        jobs.emplace(easy, std::move(job));
        // Sockets left idle by the last request are watched again (see collect()).
        for (auto& [fd, watch] : sockets) arm(fd, watch);
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto& engine = *static_cast<Engine*>(self);
        if (what == CURL_POLL_REMOVE) {
            engine.forget(fd);
            return 0;
        }
        auto found = engine.sockets.find(fd);
        if (found == engine.sockets.end())
            found = engine.sockets.emplace(fd, std::make_shared<Watch>(engine.strand, fd)).first;
        // The new mask replaces the old one. A pending wait that is no longer wanted is not
        // cancelled; its handler drops the result.
        found->second->wanted = what;
        engine.arm(fd, found->second);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* self) {
        auto& engine = *static_cast<Engine*>(self);
        engine.timer.cancel();
        if (timeout_ms < 0) return 0;
        // A timeout of 0 also goes through the timer, because libcurl must not be entered again
        // from inside its own callback.
        engine.timer.expires_after(std::chrono::milliseconds(timeout_ms));
        engine.timer.async_wait([weak = engine.weak_from_this()](const asio::error_code& error) {
            auto e = weak.lock();
            if (!e || error) return;
            int running = 0;
            curl_multi_socket_action(e->multi, CURL_SOCKET_TIMEOUT, 0, &running);
            e->collect();
        });
        return 0;
    }

    void forget(curl_socket_t fd) {
        auto found = sockets.find(fd);
        if (found == sockets.end()) return;
        // libcurl closes the socket itself; the descriptor lets go of it without closing it.
        found->second->descriptor.cancel();
        (void)found->second->descriptor.release();
        sockets.erase(found);
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            wait(fd, watch, asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            wait(fd, watch, asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
        }
    }

    void wait(curl_socket_t fd, const std::shared_ptr<Watch>& watch,
              asio::posix::stream_descriptor::wait_type type, int readiness) {
        watch->descriptor.async_wait(
            type, [self = shared_from_this(), fd, watch, readiness](const asio::error_code& error) {
                (readiness == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
                // The socket may have been forgotten meanwhile and its number given to a new
                // connection. If descriptor 12 was closed and opened again, sockets holds another
                // Watch under 12, and this old wait must not report for it.
                auto current = self->sockets.find(fd);
                if (current == self->sockets.end() || current->second != watch) return;
                // collect() may cancel the waits and a new request start before this handler runs.
                // The arm() in start() then finds the flag still set and does nothing, so the wait
                // has to be renewed here.
                if (error == asio::error::operation_aborted) {
                    // Stopped while idle; a request that started since wants the socket watched.
                    if (!self->jobs.empty()) self->arm(fd, watch);
                    return;
                }
                // Readiness no longer wanted (libcurl changed its mind) is not reported.
                int wanted_flag = readiness == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
                // The flag is already cleared, so a later on_socket() or start() can begin this
                // wait again.
                if (!error && !(watch->wanted & wanted_flag)) return;
                int running = 0;
                curl_multi_socket_action(self->multi, fd, error ? CURL_CSELECT_ERR : readiness, &running);
                self->collect();
                // The calls above can remove sockets through on_socket(), so the earlier iterator
                // may be dangling and the entry is looked up anew. Each wait reports once, hence
                // the new arm().
                current = self->sockets.find(fd);
                if (current != self->sockets.end() && current->second == watch) self->arm(fd, watch);
            });
    }

    // Hands every finished request its outcome.
    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            // The result is copied first because the message does not survive
            // curl_multi_remove_handle().
            CURLcode code = message->data.result;
            auto found = jobs.find(easy);
            curl_multi_remove_handle(multi, easy);
            if (found == jobs.end()) continue;
            std::unique_ptr<Job> job = std::move(found->second);
            jobs.erase(found);
            HttpOutcome outcome = job->transfer.finish(code);
            curl_easy_reset(easy);
            idle.push_back(easy);
            job->done(std::move(outcome));
        }
        // With no request running nothing is waited for: a wait left on an idle connection would
        // keep the runtime busy for good. The next request watches them again.
        if (jobs.empty()) {
            timer.cancel();
            for (auto& [fd, watch] : sockets) watch->descriptor.cancel();
        }
    }

    // Declared before the timer, which is built from it; members are initialized in this order.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    const HttpClientSettings settings;
    CURLM* multi;
    std::map<curl_socket_t, std::shared_ptr<Watch>> sockets;
    std::map<CURL*, std::unique_ptr<Job>> jobs;
    // Reset handles ready for reuse, owned by the engine. The list grows with the number of
    // requests that run at once, not with their total.
    std::vector<CURL*> idle;
};

Result<AsyncHttpClient> AsyncHttpClient::create(asio::any_io_executor executor, HttpClientSettings settings) {
    if (!settings.trust_anchor_pem.empty() && !holds_pem_certificate(settings.trust_anchor_pem))
        return fail("the cloud service's trust anchor holds no PEM certificate");
    // Must come before the Engine, whose constructor already calls curl_multi_init(). An empty
    // trust anchor skips the check above.
    initialize_curl();
    auto engine = std::make_shared<Engine>(std::move(executor), std::move(settings));
    if (!engine->multi) return fail("the HTTP client cannot start");
    return AsyncHttpClient(std::move(engine));
}

// The body first runs when the result is awaited, so the client must still exist then; after that
// the captured engine_ keeps the engine alive for the start.
asio::awaitable<HttpOutcome> AsyncHttpClient::send(HttpRequest request) const {
    auto initiation = [engine = engine_](auto handler, HttpRequest request) {
        auto executor = asio::get_associated_executor(handler, engine->strand);
        // The waiting task's executor stays busy until the answer is posted back to it.
        auto work = asio::make_work_guard(executor);
        Engine::Done done = [handler = std::move(handler),
                             work = std::move(work)](HttpOutcome outcome) mutable {
            auto target = work.get_executor();
            // Posting resumes the coroutine on its own executor instead of inside start() or
            // collect(). The work guard is reset only after the post, so the executor does not run
            // out of work in between.
            asio::post(target, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            });
            work.reset();
        };
        asio::post(engine->strand, [engine, request = std::move(request), done = std::move(done)]() mutable {
            engine->start(std::move(request), std::move(done));
        });
    };
    // The completion signature carries no error code, so a failed request comes back as an
    // HttpOutcome value and is not thrown by co_await.
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(HttpOutcome)>(
        std::move(initiation), asio::use_awaitable, std::move(request));
    co_return co_await std::move(operation);
}

const HttpClientSettings& AsyncHttpClient::settings() const {
    // The settings are const from construction on, so they can be read without going through the
    // strand.
    return engine_->settings;
}

}  // namespace quorvel::desktop::cloud
