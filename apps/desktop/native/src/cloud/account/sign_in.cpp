#include "cloud/account/sign_in.hpp"

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/try.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {

Status send_login_code(CloudRuntime& runtime, std::string_view email) {
    JsonValue body{{"email", std::string(trim_white_space(email))}, {"type", "sign-in"}};
    QUORVEL_TRY(auth_request(runtime, "email-otp/send-verification-otp", body));
    return {};
}

Result<CloudStatus> sign_in_with_code(CloudState& state, CloudRuntime& runtime, std::string_view email,
                                      std::string_view code) {
    Secrets& session = runtime.session;
    if (session.enabled) return fail(std::string(account_text::disable_first));
    const std::string previous_owner = session.owner;

    JsonValue body{{"email", std::string(trim_white_space(email))}, {"otp", std::string(code)}};
    QUORVEL_TRY_ASSIGN(JsonValue reply, auth_request(runtime, "sign-in/email-otp", body));
    const JsonValue* user = nullptr;
    if (reply.is_object()) {
        if (auto found = reply.find("user"); found != reply.end()) user = &*found;
    }
    const std::string* id = user ? string_member(*user, "id") : nullptr;
    if (!id) return fail(std::string(account_text::no_account));
    if (session.cookie.empty()) return fail(std::string(account_text::no_session));

    if (*id != previous_owner) {
        session.key.reset();
        QUORVEL_TRY(clear_device_list(state));
    }
    session.owner = *id;
    session.temporary.reset();

    const std::string* address = string_member(*user, "email");
    if (!address) return fail(std::string(account_text::bad_email));
    session.email = *address;
    runtime.api_token.reset();
    QUORVEL_TRY(save_secure_session(runtime));

    runtime.status.state = std::string(status_text::signed_in);
    runtime.status.last_error.reset();
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return runtime.status;
}

}  // namespace quorvel::desktop::cloud
