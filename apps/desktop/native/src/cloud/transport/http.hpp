#pragma once
// One HTTPS exchange of the cloud client, as both of its clients (blocking and asynchronous) make
// it on libcurl: TLS 1.2 or later, always verified (the system's roots and an optional extra trust
// anchor), https only, redirects never followed, no cookie engine (the caller sends and reads its
// cookies itself), no compression, and the reply's body read up to the caller's cap and one byte
// more, so that a reply over the cap is seen without reading it all.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel/support/error.hpp"

namespace quorvel::desktop::cloud {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;                   // sent as it stands with a POST
    std::optional<std::chrono::milliseconds> timeout;  // this request's own overall limit
    std::size_t body_cap = 1 << 20;                    // bytes of the reply's body that matter
    // Asked while the transfer runs (at least about once a second, also while nothing arrives):
    // once it says so, the transfer ends at once with stopped_text, interrupted. None: never.
    std::function<bool()> stop_when;
};

// A transfer that stop_when ended.
inline constexpr std::string_view stopped_text = "the request was stopped";

struct HttpReply {
    long status = 0;
    // Every Set-Cookie value of the reply, in order; a value that is not header text (a byte
    // other than tab or visible ASCII and space) is left out.
    std::vector<std::string> set_cookies;
    // The value of the reply's Content-Type header as it came (spaces around it trimmed), when it
    // has one.
    std::optional<std::string> content_type;
    std::string body;  // at most body_cap + 1 bytes
    // The client's text when the reply's head arrived but reading its body failed (a time-out, a
    // closed connection); the body then holds what arrived.
    std::optional<std::string> body_error;
};

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::chrono::milliseconds> request_timeout{30'000};  // none: no overall limit
    std::string trust_anchor_pem;                                      // extra CA certificates, or empty
    // A transfer that moves less than a byte a second for this long ends with the client's
    // time-out text: a stalled reply gives up long before the overall limit. None: no such limit.
    std::optional<std::chrono::milliseconds> low_speed_time{15'000};
    // When set, every request fails at once with this text and nothing leaves the machine: there is
    // no service to talk to (none named, or its settings are unusable).
    std::optional<std::string> refusal;
    // When set, a request that one of the limits ended has this text in place of the library's.
    std::optional<std::string> timed_out_text;
};

// The time-out text of the background reads, which the status shows when a part does not come.
inline constexpr std::string_view background_timed_out_text = "云端分块读取超时";

// The two clients of the cloud client: the blocking one of every request made with the
// CloudRuntime lock held, and the asynchronous one of the background reads. Both end a stalled
// request after 15 s without a byte (libcurl averages the rate over its last few seconds, so a
// stall that follows a burst ends a few seconds later). A blocking request ends after 30 s in all,
// and a worker's one as soon as a command waits for the lock (see send_blocking). A background
// read may take 300 s, so that a 512 KiB part comes over a slow link that still moves; the part
// reader gives way to commands within 50 ms meanwhile, and its time-out is
// background_timed_out_text.
HttpClientSettings blocking_client_settings(std::string trust_anchor_pem);
HttpClientSettings async_client_settings(std::string trust_anchor_pem);

// A failure to send, or to receive the reply's head, carries the client's own text.
using HttpOutcome = Result<HttpReply>;

}  // namespace quorvel::desktop::cloud
