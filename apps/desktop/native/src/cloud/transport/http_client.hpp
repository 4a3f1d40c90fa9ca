#pragma once
// The blocking HTTPS client: one call per request, returning when the reply is read or a limit
// ends it. Copies are handles of one client: they share its settings and its pool of connections,
// and any thread may use any of them at the same time.
#include <memory>

#include "cloud/transport/http.hpp"

namespace quorvel::desktop::cloud {

class HttpClient {
  public:
    // Refused when the trust anchor holds no certificate.
    static Result<HttpClient> create(HttpClientSettings settings);

    HttpOutcome send(HttpRequest request) const;
    const HttpClientSettings& settings() const;

  private:
    struct Pool;
    explicit HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
};

// Whether the text holds at least one PEM certificate (an extra trust anchor must).
bool holds_pem_certificate(std::string_view pem);

}  // namespace quorvel::desktop::cloud
