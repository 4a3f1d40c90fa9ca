/*
 * Reads the service addresses from environment variables and tells whether they can be used. A bad
 * certificate file does not end the reading: the reason is kept in `unusable`, and service_refusal
 * returns it before it looks at the addresses.
 */
#include "cloud/cloud_endpoints.hpp"

#include "cloud/transport/http_client.hpp"

namespace quorvel::desktop::cloud {

std::optional<std::string> service_refusal(const CloudEndpoints& endpoints) {
    if (endpoints.unusable) return endpoints.unusable;
    if (endpoints.auth_base.empty() || endpoints.rest_base.empty())
        return std::string(service_text::not_named);
    return std::nullopt;
}

std::optional<CloudEndpoints> endpoints_from_environment(const EnvironmentLookup& variable,
                                                         platform::Files& files) {
    auto auth = variable("QUORVEL_SYNC_AUTH_URL");
    auto rest = variable("QUORVEL_SYNC_REST_URL");
    // Both addresses or nothing: if one is missing or empty the result is nullopt, even when the
    // other is set, and QUORVEL_SYNC_CA is not looked up.
    if (!auth || !rest || auth->empty() || rest->empty()) return std::nullopt;
    CloudEndpoints endpoints{std::move(*auth), std::move(*rest), {}, std::nullopt};
    if (auto ca = variable("QUORVEL_SYNC_CA"); ca && !ca->empty()) {
        if (auto pem = files.read_file(*ca); !pem) {
            endpoints.unusable = std::string(service_text::ca_unreadable_head) + *ca;
        } else if (std::string text(pem->begin(), pem->end()); !holds_pem_certificate(text)) {
            endpoints.unusable = std::string(service_text::ca_without_certificate_head) + *ca;
        } else {
            endpoints.trust_anchor_pem = std::move(text);
        }
    }
    return endpoints;
}

}  // namespace quorvel::desktop::cloud
