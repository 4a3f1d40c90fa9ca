#include "cloud/account_scope.hpp"

#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud {

std::string format_account_scope(const Secrets& session) {
    std::string scope = std::string(cloud_constants::environment) + ":" + session.owner;
    if (session.temporary) scope += ":temporary:" + session.temporary->id;
    return scope;
}

std::string format_account_scope(const CloudRuntime& runtime) {
    return format_account_scope(runtime.session);
}

std::string owner_context(const CloudRuntime& runtime, std::string_view suffix) {
    return std::string(cloud_constants::environment) + ":" + runtime.session.owner + ":" +
           std::string(suffix);
}

}  // namespace quorvel::desktop::cloud
