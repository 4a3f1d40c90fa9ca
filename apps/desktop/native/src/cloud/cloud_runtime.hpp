#pragma once
// The cloud client's state behind the CloudRuntime lock: the session, the status, this device's
// profile, the cached API token, the two HTTP clients, and the bookkeeping of the worker. Reached
// only under the lock (see cloud_state.hpp); nothing keeps a reference to it beyond the lock's scope.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "cloud/cloud_endpoints.hpp"
#include "cloud/recent/recent_messages.hpp"
#include "cloud/transport/async_http_client.hpp"
#include "cloud/transport/cloud_json.hpp"
#include "cloud/transport/http_client.hpp"
#include "platform/api/clock.hpp"
#include "platform/api/data_protection.hpp"
#include "platform/api/files.hpp"
#include "platform/api/types.hpp"
#include "quorvel/model/cloud_records.hpp"
#include "quorvel/model/item.hpp"

namespace quorvel::desktop::cloud {

using Instant = platform::Clock::Duration;  // on the platform's monotonic clock

// What the runtime's own operations use of the platform (saving the session, the token's clock).
struct CloudServices {
    platform::Files* files = nullptr;
    platform::DataProtection* protection = nullptr;
    platform::Clock* clock = nullptr;
};

struct CloudRuntime;

// Where a running scan for favourite or grouped items this device lacks goes on: the account scope
// it belongs to and the metadata cursor after which its next page starts.
struct MetadataScanPosition {
    std::string scope;
    std::string after;
};

// One data call of a temporarily connected device, signed with its grant: (runtime, channel,
// action, data) → the reply's value.
using GrantRequest =
    std::function<Result<JsonValue>(CloudRuntime&, std::string_view, std::string_view, const JsonValue&)>;

// The HTTP request of a background read on a temporary connection, signed with its grant:
// (runtime, action, data) → the request to send.
using GrantDataRequest =
    std::function<Result<HttpRequest>(CloudRuntime&, std::string_view, const JsonValue&)>;

// Writes a received item onto the system clipboard with the AppRuntime lock held: (text, extra
// formats with the received-item marker, PNG) → the sequence number of the program's own write.
using ClipboardWriter = std::function<Result<std::optional<platform::ClipboardSequence>>(
    std::string_view, const FormatMap&, std::optional<ByteView>)>;

// Where a multi-part upload goes on in the next pass: scope ":" row id, and the parts sent. It
// also keeps what the upload needs of the row's payload (its item, without formats or image, and
// historyOnly), read by the pass that sent the first part: a queued payload never changes, and
// reading megabytes of JSON again for every half-megabyte part cost more than sending the part.
struct UploadResume {
    std::string key;
    std::uint64_t sent = 0;
    ClipboardItem item;
    bool history_only = false;
};

struct CloudRuntime {
    CloudRuntime(HttpClient http, AsyncHttpClient async_http)
        : http_client(std::move(http)), async_http_client(std::move(async_http)) {}

    CloudStatus status;
    std::filesystem::path session_path;
    // cookie, owner, email, key, enabled, device, environment, temporary.
    Secrets session;
    DeviceProfile profile;
    std::optional<std::string> api_token;
    Instant api_token_until{};
    std::optional<MetadataScanPosition> metadata_cache;
    Instant metadata_due{};  // no new scan starts before it
    std::optional<std::string> device_error;
    Instant devices_due{};
    Instant heartbeat_due{};
    HttpClient http_client;
    AsyncHttpClient async_http_client;
    std::uint64_t head_cursor = 0;
    bool caught_up = false;
    bool auto_receive_was_on = false;
    bool devices_ok = false;

    CloudEndpoints endpoints;
    CloudServices services;
    // Set by "cloud-sync" for its cycle: whether the cycle must give way now (a stop, a pairing
    // screen, a command waiting for the lock); no blocking request is sent once it says so.
    std::function<bool()> must_give_way;
    // Set by a command that must end soon whatever the network does (turning sync off): each
    // blocking request gets only what is left until then, in real time (the network's own).
    std::optional<std::chrono::steady_clock::time_point> network_deadline;
    GrantRequest signed_grant_request;
    GrantDataRequest grant_data_http_request;

    // The sync pass's bookkeeping and what it reaches of the program beside the service.
    std::optional<UploadResume> upload_resume;
    RecentMessages recent;
    std::optional<asio::any_io_executor> background_executor;
    ClipboardWriter write_clipboard;
    std::function<void()> wake_ocr;
};

}  // namespace quorvel::desktop::cloud
