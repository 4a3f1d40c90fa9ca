/*
 * Builds an authorised request on the calling thread, sends it from a detached coroutine, and
 * passes the result back through a ReplySlot that both sides own. The coroutine turns the HTTP
 * outcome into JSON or a failure before delivering, so the waiting side never handles raw replies.
 * Because ownership is shared, either side may finish first. A caller waits until the slot is
 * ready and then takes the result once.
 */
#include "cloud/sync/background_read.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "cloud/cloud_runtime.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

// Closes the slot unless the task delivered: a task that ends early (the runtime stops) still
// tells its caller.
struct Sender {
    explicit Sender(std::shared_ptr<ReplySlot> s) : slot(std::move(s)) {}
    // Moving leaves the source's pointer null, so its destructor closes nothing; a copy would
    // close the slot while the task still runs.
    Sender(Sender&&) = default;
    Sender(const Sender&) = delete;
    ~Sender() {
        if (slot) slot->close();
    }
    void deliver(Result<JsonValue> result) {
        slot->deliver(std::move(result));
        // Dropping the pointer keeps the destructor from closing the slot. It also means deliver
        // may run only once per Sender.
        slot.reset();
    }
    std::shared_ptr<ReplySlot> slot;
};

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references would dangle.
asio::awaitable<void> read_cloud_response(AsyncHttpClient client, HttpRequest request, Sender sender) {
    auto sending = client.send(std::move(request));
    HttpOutcome outcome = co_await std::move(sending);
    sender.deliver(read_background_reply(outcome));
}

}  // namespace

void ReplySlot::deliver(Result<JsonValue> result) {
    std::lock_guard lock(mutex_);
    // The first result wins; a later one is dropped.
    if (!result_) result_ = std::move(result);
    changed_.notify_all();
}

void ReplySlot::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

ReplySlot::Outcome ReplySlot::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a result that came before the wait. A limit of
    // zero makes this a plain poll.
    changed_.wait_for(lock, limit, [&] { return result_.has_value() || closed_; });
    // A result outranks closing, so one delivered before the close is still handed out.
    if (result_) return Outcome::ready;
    return closed_ ? Outcome::closed : Outcome::pending;
}

Result<JsonValue> ReplySlot::take() {
    std::lock_guard lock(mutex_);
    // Requires a result. The optional stays engaged with a moved-from value, so wait_for would
    // still answer ready afterwards.
    Result<JsonValue> result = std::move(*result_);
    return result;
}

Result<JsonValue> read_background_reply(const HttpOutcome& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    const HttpReply& reply = *outcome;
    // A body of exactly 1,048,576 bytes passes; one more is refused.
    if (reply.body.size() > background_reply_cap) return fail(std::string(background_text::too_large));
    if (reply.body_error) return fail(*reply.body_error);
    if (reply.status < 200 || reply.status > 299)
        return fail(std::string(background_text::status_head) + std::to_string(reply.status) + "）");
    QUORVEL_TRY_ASSIGN(JsonValue value, read_json_text(reply.body));
    // A 2xx reply can still carry a refusal, as a string member "error".
    if (string_member(value, "error")) return fail(std::string(background_text::grant_read_failed));
    return value;
}

Result<PendingCloudReply> grant_data_request(CloudRuntime& runtime, std::string_view action,
                                             const JsonValue& data,
                                             std::optional<std::chrono::milliseconds> timeout) {
    HttpRequest request;
    if (runtime.session.temporary) {
        const TemporaryGrant& grant = *runtime.session.temporary;
        // The expiry instant itself already counts as expired.
        if (grant.transport_version != 2 || runtime.services.clock->now_ms() >= grant.expires_at)
            return fail(std::string(background_text::grant_unusable));
        if (!runtime.grant_data_http_request) return fail("signed grant requests are not part of this build");
        QUORVEL_TRY_ASSIGN(request, runtime.grant_data_http_request(runtime, action, data));
    } else {
        QUORVEL_TRY_ASSIGN(std::string token, fetch_api_token(runtime));
        request.method = "POST";
        request.url = runtime.endpoints.rest_base + "/rpc/clipboard_sync_v3";
        request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        request.body = rpc_body(action, data);
    }
    // Set after both branches, so these replace whatever cap and time limit the signed request
    // came with, even when no timeout is given.
    request.body_cap = background_reply_cap;
    request.timeout = timeout;
    if (!runtime.background_executor) return fail(std::string(background_text::no_runtime));
    auto slot = std::make_shared<ReplySlot>();
    asio::co_spawn(*runtime.background_executor,
                   read_cloud_response(runtime.async_http_client, std::move(request), Sender(slot)),
                   asio::detached);
    return PendingCloudReply{std::move(slot)};
}

}  // namespace quorvel::desktop::cloud
