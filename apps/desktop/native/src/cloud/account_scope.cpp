/*
 * Builds the colon-joined texts that name an account in the sync bookkeeping and bind sealed
 * values to it. The device, origin and vault forms add their own suffix through owner_context, so
 * the order of environment, owner and suffix is set in one place.
 */
#include "cloud/account_scope.hpp"

#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud {

std::string format_account_scope(const Secrets& session) {
    std::string scope = std::string(cloud_constants::environment) + ":" + session.owner;
    // With owner "u-2" and grant "g7" the scope ends in ":u-2:temporary:g7", so a grant's cursor
    // stays apart from the account's own.
    if (session.temporary) scope += ":temporary:" + session.temporary->id;
    return scope;
}

std::string format_account_scope(const CloudRuntime& runtime) {
    return format_account_scope(runtime.session);
}

std::string owner_context(std::string_view owner, std::string_view suffix) {
    return std::string(cloud_constants::environment) + ":" + std::string(owner) + ":" + std::string(suffix);
}

std::string owner_context(const CloudRuntime& runtime, std::string_view suffix) {
    return owner_context(runtime.session.owner, suffix);
}

std::string device_context(const CloudRuntime& runtime, std::string_view device_id) {
    return owner_context(runtime, "device:" + std::string(device_id));
}

std::string origin_context(const CloudRuntime& runtime, std::string_view digest) {
    return owner_context(runtime, "origin:" + std::string(digest));
}

std::string vault_check_context(std::string_view owner) {
    return owner_context(owner, cloud_constants::vault_check_label);
}

}  // namespace quorvel::desktop::cloud
