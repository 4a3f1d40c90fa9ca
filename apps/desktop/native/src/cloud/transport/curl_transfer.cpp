/*
 * Runs one HTTPS exchange on a libcurl easy handle that the caller owns. prepare() takes over the
 * request and writes every option to the handle, the caller then performs the transfer, and
 * finish() turns the result code into a reply or a failure. In between, libcurl calls the static
 * callbacks with the CurlTransfer as their user pointer, and they gather the head, the capped body
 * and the stop flag in its members, which finish() reads.
 */
#include "cloud/transport/curl_transfer.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace quorvel::desktop::cloud {
namespace {

// Tab and 0x20 to 0x7e pass, and so does an empty value. The cast makes a byte such as 0xC3
// compare as 195, whether or not char is signed.
bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b < 0x7f);
    });
}

// Only the text is lowered, so the prefix must be given in lower case: "Set-Cookie: a=b" matches
// "set-cookie:".
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The result is a view into the caller's text. Line ends are cut at the back only, so the "\r\n"
// that closes a head becomes empty, which is how on_header recognises it.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

HttpClientSettings blocking_client_settings(std::string trust_anchor_pem) {
    HttpClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(10);
    settings.request_timeout = std::chrono::seconds(30);
    settings.trust_anchor_pem = std::move(trust_anchor_pem);
    return settings;
}

HttpClientSettings async_client_settings(std::string trust_anchor_pem) {
    // Starting from the blocking settings keeps the trust anchor and the default low-speed limit;
    // only the values below differ.
    HttpClientSettings settings = blocking_client_settings(std::move(trust_anchor_pem));
    settings.connect_timeout = std::chrono::seconds(5);
    settings.request_timeout = std::chrono::seconds(300);
    settings.timed_out_text = std::string(background_timed_out_text);
    return settings;
}

void initialize_curl() {
    static std::once_flag once;
    // Threads that arrive during the first call wait here until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::~CurlTransfer() {
    // libcurl uses the header list without copying it, so it is freed only with the transfer. A
    // null list is fine.
    curl_slist_free_all(headers_);
}

Status CurlTransfer::prepare(CURL* easy, HttpRequest request, const HttpClientSettings& settings) {
    easy_ = easy;
    // The request is moved in before any option is set, because libcurl keeps a pointer to the
    // body bytes and reads them during the run.
    request_ = std::move(request);
    timed_out_text_ = settings.timed_out_text;
    curl_easy_reset(easy);
    bool ok = true;
    // After the first refused option the remaining ones are skipped, and the single test of ok at
    // the end reports it.
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT_MS, long(settings.connect_timeout.count()));
    // The request's own limit wins: 5 s against a setting of 30 s gives 5000 ms. With neither, 0
    // tells libcurl to apply no overall limit.
    std::optional<std::chrono::milliseconds> limit =
        request_.timeout ? request_.timeout : settings.request_timeout;
    set(CURLOPT_TIMEOUT_MS, limit ? long(limit->count()) : 0L);
    if (settings.low_speed_time) {
        // libcurl counts this limit in whole seconds; a shorter one is one second.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*settings.low_speed_time).count();
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, long(std::max<std::int64_t>(seconds, 1)));
    }
    set(CURLOPT_ERRORBUFFER, error_.data());
    set(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    // on_progress calls stop_when without testing it, so it is installed only when there is one.
    if (request_.stop_when) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::on_progress);
        set(CURLOPT_XFERINFODATA, this);
    }
    if (!settings.trust_anchor_pem.empty()) {
        // Added to the system's roots, not in place of them.
        curl_blob anchor{const_cast<char*>(settings.trust_anchor_pem.data()),
                         settings.trust_anchor_pem.size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &anchor);
    }
    for (const auto& [name, value] : request_.headers) {
        std::string line = name + ": " + value;
        // libcurl copies the line, so the local string may go. On failure the old list stays in
        // headers_, and the destructor still frees it.
        curl_slist* grown = curl_slist_append(headers_, line.c_str());
        if (!grown) return fail("out of memory");
        headers_ = grown;
    }
    // A POST body goes at once, without waiting for a "100 Continue".
    if (request_.body) {
        curl_slist* grown = curl_slist_append(headers_, "Expect:");
        if (!grown) return fail("out of memory");
        headers_ = grown;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, request_.body->data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_.body->size()));
    } else if (request_.method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, headers_);
    if (!ok) return fail("the HTTP client refused a setting");
    return {};
}

std::size_t CurlTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new reply head (after an interim 1xx one): its own cookies only.
        t.head_cookies_.clear();
        t.head_content_type_.reset();
        t.head_complete_ = false;
    } else if (trim_spaces(line).empty()) {
        long status = 0;
        // The blank line also ends an interim head: after a 100 the head stays incomplete, after a
        // 200 it is complete.
        curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) t.head_complete_ = true;
    } else if (starts_with_ignoring_case(line, "set-cookie:")) {
        // 11 is the length of "set-cookie:", as 13 below is that of "content-type:".
        std::string_view value = trim_spaces(line.substr(11));
        if (is_header_text(value)) t.head_cookies_.emplace_back(value);
    } else if (starts_with_ignoring_case(line, "content-type:")) {
        t.head_content_type_ = std::string(trim_spaces(line.substr(13)));
    }
    return size * count;
}

std::size_t CurlTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& t = *static_cast<CurlTransfer*>(self);
    std::size_t n = size * count;
    // With a cap of 256 and 250 bytes held, room is 7: a 7-byte chunk is taken whole, while a
    // 10-byte one adds 7 bytes and ends the transfer.
    std::size_t room = t.request_.body_cap + 1 - t.reply_.body.size();
    if (n <= room) {
        t.reply_.body.append(data, n);
        return n;
    }
    // One byte past the cap is enough to know; the rest is never read.
    t.reply_.body.append(data, room);
    t.capped_ = true;
    return CURL_WRITEFUNC_ERROR;
}

int CurlTransfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<CurlTransfer*>(self);
    if (!t.request_.stop_when()) return 0;
    t.stopped_ = true;
    return 1;  // libcurl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// Call it once, after the run, since it moves the collected reply out.
HttpOutcome CurlTransfer::finish(CURLcode code) {
    // Whatever arrived of a stopped transfer is not a reply.
    if (stopped_) return fail(std::string(stopped_text), ErrorKind::interrupted);
    // The error buffer has the more specific text; when libcurl left it empty, the general text
    // for the code is used.
    std::string text = error_[0] ? std::string(error_.data()) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT && timed_out_text_) text = *timed_out_text_;
    if (!head_complete_) {
        if (code == CURLE_OK) text = "the reply ended before its head";
        return fail(std::move(text));
    }
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply_.status);
    reply_.set_cookies = std::move(head_cookies_);
    reply_.content_type = std::move(head_content_type_);
    // The write error that on_body causes at the cap is intended, so it is not reported. A
    // time-out halfway through the body still returns the reply, with its status, the partial body
    // and this text.
    if (code != CURLE_OK && !capped_) reply_.body_error = std::move(text);
    return std::move(reply_);
}

}  // namespace quorvel::desktop::cloud
