/*
 * Sends blocking requests on pooled libcurl handles. send() takes an idle handle or makes one,
 * runs a CurlTransfer on it and gives it back. The pool's lock covers only the idle list, so
 * transfers on different threads run side by side.
 */
#include "cloud/transport/http_client.hpp"

#include <mutex>
#include <vector>

#include "cloud/transport/curl_transfer.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {

// Idle easy handles keep their connections (and TLS sessions) open for the next request.
struct HttpClient::Pool {
    explicit Pool(HttpClientSettings s) : settings(std::move(s)) {}
    ~Pool() {
        for (CURL* easy : idle) curl_easy_cleanup(easy);
    }

    // The handle given back last goes out first. The result is null when libcurl cannot make a new
    // one.
    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* easy = idle.back();
                idle.pop_back();
                return easy;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* easy) {
        curl_easy_reset(easy);  // drops the pointers into the finished transfer, keeps the connection
        std::lock_guard lock(mutex);
        idle.push_back(easy);
    }

    const HttpClientSettings settings;
    std::mutex mutex;
    std::vector<CURL*> idle;
};

bool holds_pem_certificate(std::string_view pem) {
    // Only the opening marker is looked for; the certificate itself is not parsed.
    return pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos;
}

Result<HttpClient> HttpClient::create(HttpClientSettings settings) {
    if (!settings.trust_anchor_pem.empty() && !holds_pem_certificate(settings.trust_anchor_pem))
        return fail("the cloud service's trust anchor holds no PEM certificate");
    initialize_curl();
    return HttpClient(std::make_shared<Pool>(std::move(settings)));
}

HttpOutcome HttpClient::send(HttpRequest request) const {
    if (pool_->settings.refusal) return fail(*pool_->settings.refusal);
    CURL* easy = pool_->take();
    if (!easy) return fail("the HTTP client cannot start a request");
    // The lambda lets a failed prepare() return early and still reach give_back(), and it destroys
    // the transfer before another thread can take the handle.
    HttpOutcome outcome = [&]() -> HttpOutcome {
        CurlTransfer transfer;
        QUORVEL_TRY(transfer.prepare(easy, std::move(request), pool_->settings));
        return transfer.finish(curl_easy_perform(easy));
    }();
    pool_->give_back(easy);
    return outcome;
}

const HttpClientSettings& HttpClient::settings() const {
    return pool_->settings;
}

}  // namespace quorvel::desktop::cloud
