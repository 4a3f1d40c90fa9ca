// Limits of both clients against servers that stall: a TLS handshake that never ends and a body
// that stops half-way. The limits are the clients' settings, shortened here; the program's own
// values are checked as values.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <future>

#include "app/runtime.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/transport/async_http_client.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "cloud/transport/testing/tls_server.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using testing::SilentServer;
using testing::TlsServer;

// A body that sends "{" and then nothing until released.
class StallingServer {
  public:
    // Both handlers are registered before the server starts; the slow one works on the counters
    // and the flag below, which the test's thread reads and sets through the methods.
    StallingServer() {
        server.http().Get("/neondb/auth/slow", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                // Counted when the request arrives, before any of the body goes out, so a test
                // that waits for it knows the request is in flight.
                ++reached_;
                changed_.notify_all();
            }
            res.set_chunked_content_provider("application/json",
                                             [this](std::size_t offset, httplib::DataSink& sink) {
                                                 // `offset` is the number of body bytes sent so far:
                                                 // 0 on the first call, which writes "{", and 1 on
                                                 // the later ones, which wait for the release.
                                                 if (offset == 0) return sink.write("{", 1);
                                                 std::unique_lock lock(mutex_);
                                                 // The wait is cut into 50 ms pieces: after each one
                                                 // httplib gets control back and calls again, and a
                                                 // client that has gone away ends the reply through
                                                 // is_writable().
                                                 changed_.wait_for(lock, 50ms, [this] { return released_; });
                                                 if (!released_) return sink.is_writable();
                                                 sink.write("}", 1);
                                                 sink.done();
                                                 return true;
                                             });
        });
        server.http().Get("/neondb/auth/big", [](const httplib::Request&, httplib::Response& res) {
            // 102 bytes of valid JSON, so that only its length can be the reason to refuse it.
            res.set_content(std::string(100, ' ') + "{}", "application/json");
        });
        server.start();
    }
    ~StallingServer() { release(); }

    // `count` is a total since the server began, not a number of new requests; the tests below
    // therefore wait for 1, 2 and 3 in turn. False after 60 seconds without it.
    bool wait_reached(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return reached_ >= count; });
    }
    int reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // The release is for good: requests that come later get "{" and then "}" without a stall.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    TlsServer server;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reached_ = 0;
    bool released_ = false;
};

// One second to connect and two for the whole request, short enough for a test to sit through;
// `anchor` is the CA that the server's certificate is checked against.
HttpClientSettings short_limits(const std::string& anchor) {
    return HttpClientSettings{1s, 2s, anchor};
}

// Looks for the kind of failure and not for one exact message, in the spellings the callers may
// meet.
bool says_timed_out(std::string_view text) {
    return text.find("timed out") != std::string_view::npos ||
           text.find("Timeout") != std::string_view::npos || text.find("timeout") != std::string_view::npos;
}

// Sends `request` on the background client; the outcome comes through the future. The coroutine
// takes what it uses as parameters, which live in its frame.
asio::awaitable<void> send_to(AsyncHttpClient client, HttpRequest request,
                              std::shared_ptr<std::promise<HttpOutcome>> done) {
    auto sending = client.send(std::move(request));
    done->set_value(co_await std::move(sending));
}

// The future is taken before `done` moves into the coroutine. From then on the coroutine's frame
// is the promise's owner, so if it is destroyed unfinished the future reports a broken promise
// instead of waiting on.
std::future<HttpOutcome> send_in_background(AsyncRuntime& runtime, const AsyncHttpClient& client,
                                            HttpRequest request) {
    auto done = std::make_shared<std::promise<HttpOutcome>>();
    auto outcome = done->get_future();
    runtime.spawn(send_to(client, std::move(request), std::move(done)));
    return outcome;
}

TEST(TransportTimeouts, TheProgramsLimits) {
    // The background client may take ten times as long over a request, 300 s against 30 s, but has
    // half the time to connect; a stalled body gets 15 s in both.
    EXPECT_EQ(blocking_client_settings("").connect_timeout, 10s);
    EXPECT_EQ(blocking_client_settings("").request_timeout, 30s);
    EXPECT_EQ(async_client_settings("").connect_timeout, 5s);
    EXPECT_EQ(async_client_settings("").request_timeout, 300s);
    EXPECT_EQ(blocking_client_settings("").low_speed_time, 15s);
    EXPECT_EQ(async_client_settings("").low_speed_time, 15s);
}

// A body that stops half-way ends at the low-speed limit even with no overall limit, in both
// clients; a client that refuses sends nothing.
TEST(TransportTimeouts, AStalledBodyMeetsTheLowSpeedLimitAndARefusalSendsNothing) {
    StallingServer stalling;
    HttpClientSettings settings = short_limits(stalling.server.certificates().ca_pem());
    // With no overall limit left, the low-speed limit is what can end the stalled body, so the
    // test cannot pass through the wrong one.
    settings.request_timeout.reset();
    settings.low_speed_time = 1s;
    HttpRequest slow;
    slow.url = stalling.server.origin() + "/neondb/auth/slow";
    // The head has come, so the reply is kept with its body's error.
    auto too_slow = [](const HttpOutcome& outcome) {
        // All three parts are needed: an outcome that is an error has no reply to look into, and a
        // reply without a body error would mean that the body came whole.
        return outcome && outcome->body_error && outcome->body_error->find("too slow") != std::string::npos;
    };

    auto blocking = HttpClient::create(settings);
    ASSERT_TRUE(blocking);
    HttpOutcome blocking_outcome = blocking->send(slow);
    EXPECT_TRUE(too_slow(blocking_outcome))
        << (blocking_outcome ? blocking_outcome->body : blocking_outcome.error().message);

    AsyncRuntime runtime(1);
    auto background = AsyncHttpClient::create(runtime.executor(), settings);
    ASSERT_TRUE(background);
    auto background_result = send_in_background(runtime, *background, slow);
    // The 60 seconds are no expected duration, only a bound that turns a hang into a failure; the
    // limit under test is one second.
    ASSERT_EQ(background_result.wait_for(60s), std::future_status::ready);
    HttpOutcome background_outcome = background_result.get();
    EXPECT_TRUE(too_slow(background_outcome))
        << (background_outcome ? background_outcome->body : background_outcome.error().message);
    // One request from each client has reached the handler by now.
    ASSERT_TRUE(stalling.wait_reached(2));

    // The program's background client says so in its own words.
    HttpClientSettings program = async_client_settings(stalling.server.certificates().ca_pem());
    // The other settings stay as the program has them; only the 15 s are shortened, to keep the
    // test quick.
    program.low_speed_time = 1s;
    auto own_words = AsyncHttpClient::create(runtime.executor(), program);
    ASSERT_TRUE(own_words);
    auto worded_result = send_in_background(runtime, *own_words, slow);
    ASSERT_EQ(worded_result.wait_for(60s), std::future_status::ready);
    HttpOutcome worded_outcome = worded_result.get();
    ASSERT_TRUE(worded_outcome) << worded_outcome.error().message;
    // The whole text is compared here, while the clients with plain settings above are only
    // searched for "too slow".
    EXPECT_EQ(worded_outcome->body_error, "云端分块读取超时");
    ASSERT_TRUE(stalling.wait_reached(3));

    // A client with a refusal is still created without an error; it is send() that answers with
    // the refusal's text, as the outcome's error and not as a reply.
    settings.refusal = "未设置同步服务";
    auto refusing = HttpClient::create(settings);
    ASSERT_TRUE(refusing);
    HttpOutcome refused = refusing->send(slow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "未设置同步服务");
    auto refusing_background = AsyncHttpClient::create(runtime.executor(), settings);
    ASSERT_TRUE(refusing_background);
    auto refused_result = send_in_background(runtime, *refusing_background, slow);
    ASSERT_EQ(refused_result.wait_for(60s), std::future_status::ready);
    HttpOutcome refused_background = refused_result.get();
    ASSERT_FALSE(refused_background);
    EXPECT_EQ(refused_background.error().message, "未设置同步服务");
    // Still the three requests from before: neither refused send got as far as the handler.
    EXPECT_EQ(stalling.reached(), 3);
    runtime.stop();
}

TEST(TransportTimeouts, ConnectAndReadTimeOutWithTheirTextsWhileCommandsAnswer) {
    StallingServer stalling;
    SilentServer silent;
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(testing::enabled_session(), stalling.server.endpoints());
    // Put in place of the fixture's client before any job runs, since the jobs use whatever client
    // `runtime` holds.
    runtime.http_client = *HttpClient::create(short_limits(stalling.server.certificates().ca_pem()));
    // The token is already there and good for another hour by the fixture's clock; the stalling
    // server has no handler that could issue one.
    runtime.api_token = "cached";
    runtime.api_token_until = fixture.world.clock.monotonic_now() + 1h;

    desktop::testing::Desktop desk;
    ASSERT_TRUE(desk.start({"quorvel", "--background"}));
    // Each promise is shared between the test and the job that sets it on a worker; the value
    // waits in it until the test asks for the future.
    auto read = std::make_shared<std::promise<Result<JsonValue>>>();
    auto connect = std::make_shared<std::promise<HttpOutcome>>();
    auto rpc = std::make_shared<std::promise<Result<JsonValue>>>();
    // This job works on `runtime` by reference, so the test leaves `runtime` alone until the
    // result is in.
    desk.app().runtime().post_blocking([&runtime, read] { read->set_value(auth_request(runtime, "slow")); });
    const std::string silent_url =
        "https://127.0.0.1:" + std::to_string(silent.port()) + "/neondb/auth/token";
    // This one takes copies of the client and the address and does not touch `runtime`.
    desk.app().runtime().post_blocking([client = runtime.http_client, connect, silent_url] {
        HttpRequest request;
        request.url = silent_url;
        connect->set_value(client.send(request));
    });
    // From here the slow request is known to be under way, so the command below really is answered
    // during a stall.
    ASSERT_TRUE(stalling.wait_reached(1));
    // The requests block their workers only: the program answers meanwhile.
    EXPECT_NE(desktop::testing::json_of(desk.call("get_settings")).find("\"shortcut\""), std::string::npos);

    auto read_result = read->get_future();
    ASSERT_EQ(read_result.wait_for(60s), std::future_status::ready);
    auto read_outcome = read_result.get();
    // The head of the slow reply did arrive, yet auth_request gives an error and not a partial
    // value once the body is cut off.
    ASSERT_FALSE(read_outcome);
    EXPECT_TRUE(says_timed_out(read_outcome.error().message)) << read_outcome.error().message;

    auto connect_result = connect->get_future();
    ASSERT_EQ(connect_result.wait_for(60s), std::future_status::ready);
    auto connect_outcome = connect_result.get();
    // Here no head ever came, so the outcome itself is the error, unlike a body that stops
    // half-way.
    ASSERT_FALSE(connect_outcome);
    EXPECT_TRUE(says_timed_out(connect_outcome.error().message)) << connect_outcome.error().message;

    // The same stall on the sync function's address gives the transport's own text.
    runtime.endpoints.rest_base = "https://127.0.0.1:" + std::to_string(silent.port()) + "/neondb/rest/v1";
    // The read and the connect have both ended, so no worker was using `runtime` while its address
    // was changed.
    desk.app().runtime().post_blocking(
        [&runtime, rpc] { rpc->set_value(sync_rpc(runtime, "head", JsonValue::object())); });
    auto rpc_result = rpc->get_future();
    ASSERT_EQ(rpc_result.wait_for(60s), std::future_status::ready);
    auto rpc_outcome = rpc_result.get();
    ASSERT_FALSE(rpc_outcome);
    // The cause is not passed on: the sync call has one fixed text, where the two requests above
    // named the timeout.
    EXPECT_EQ(rpc_outcome.error().message, transport_text::sync_unreachable);
}

TEST(TransportTimeouts, TheAsynchronousClientNeverHoldsARuntimeThread) {
    StallingServer stalling;
    SilentServer silent;
    AsyncRuntime runtime(1);  // one thread: a request that blocked it would hold everything
    HttpClientSettings settings = short_limits(stalling.server.certificates().ca_pem());
    // The slow body has to stay open until the test releases it, which comes after the silent
    // server has used up the connect limit; an overall limit of 2 s could end it first.
    settings.request_timeout.reset();
    auto client = AsyncHttpClient::create(runtime.executor(), settings);
    ASSERT_TRUE(client);

    auto other = std::make_shared<std::promise<void>>();
    HttpRequest slow_request;
    slow_request.url = stalling.server.origin() + "/neondb/auth/slow";
    // Two requests now wait on the single thread, one inside a body and one inside a handshake.
    auto slow_result = send_in_background(runtime, *client, slow_request);
    HttpRequest silent_request;
    silent_request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto stalled_result = send_in_background(runtime, *client, silent_request);
    ASSERT_TRUE(stalling.wait_reached(1));
    // The promise comes as a parameter, which is copied into the coroutine's frame; a capture
    // would live in the lambda object instead.
    auto answer_at_once = [](std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        done->set_value();
        co_return;
    };
    runtime.spawn(answer_at_once(other));
    // The slow request is certainly still open, as nothing has released it, so this can only be
    // set if the waiting request gave the thread back.
    ASSERT_EQ(other->get_future().wait_for(60s), std::future_status::ready);

    // The handshake that never ends meets the connect limit.
    ASSERT_EQ(stalled_result.wait_for(60s), std::future_status::ready);
    auto stalled_outcome = stalled_result.get();
    ASSERT_FALSE(stalled_outcome);
    EXPECT_TRUE(says_timed_out(stalled_outcome.error().message)) << stalled_outcome.error().message;

    // Released, the slow body arrives whole; a body over its cap is read to the cap and a byte.
    stalling.release();
    ASSERT_EQ(slow_result.wait_for(60s), std::future_status::ready);
    auto slow_outcome = slow_result.get();
    ASSERT_TRUE(slow_outcome) << slow_outcome.error().message;
    EXPECT_EQ(slow_outcome->status, 200);
    // The "{" from before the stall and the "}" from after it, joined in one body.
    EXPECT_EQ(slow_outcome->body, "{}");

    HttpRequest big;
    big.url = stalling.server.origin() + "/neondb/auth/big";
    // Ten bytes of the 102 are allowed.
    big.body_cap = 10;
    auto capped_result = send_in_background(runtime, *client, big);
    ASSERT_EQ(capped_result.wait_for(60s), std::future_status::ready);
    auto capped_outcome = capped_result.get();
    ASSERT_TRUE(capped_outcome);
    // The one byte over the cap tells a body that is too long from one that fits exactly: 11 is
    // more than 10, so read_cloud_json refuses it.
    EXPECT_EQ(capped_outcome->body.size(), 11u);
    EXPECT_EQ(read_cloud_json(*capped_outcome, 10).error().message, reply_text::too_large);
    runtime.stop();
}

}  // namespace
}  // namespace quorvel::desktop::cloud
