#include "cloud/account/sign_in.hpp"

#include <utility>

#include "cloud/account/cloud_jobs.hpp"
#include "cloud/crypto/secret_bytes.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/support/try.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {

Status send_login_code(CloudRuntime& runtime, std::string_view email) {
    if (auto refusal = service_refusal(runtime.endpoints)) return fail(std::move(*refusal));
    JsonValue body{{"email", std::string(trim_white_space(email))}, {"type", "sign-in"}};
    QUORVEL_TRY(auth_request(runtime, "email-otp/send-verification-otp", body));
    return {};
}

Result<CloudStatus> sign_in_with_code(CloudState& state, CloudRuntime& runtime, std::string_view email,
                                      std::string_view code) {
    if (auto refusal = service_refusal(runtime.endpoints)) return fail(std::move(*refusal));
    Secrets& session = runtime.session;
    if (session.enabled) return fail(std::string(account_text::disable_first));
    JsonValue body{{"email", std::string(trim_white_space(email))}, {"otp", std::string(code)}};
    // The reply is checked whole before anything of the session changes: a refused sign-in leaves
    // the previous account as it was, its cookie and cached token included, so that no request can
    // go out under a mix of the two accounts.
    QUORVEL_TRY_ASSIGN(AuthReply reply, auth_exchange(runtime, "sign-in/email-otp", body, session.cookie));
    const JsonValue* user = nullptr;
    if (reply.value.is_object()) {
        if (auto found = reply.value.find("user"); found != reply.value.end()) user = &*found;
    }
    const std::string* id = user ? string_member(*user, "id") : nullptr;
    if (!id) return fail(std::string(account_text::no_account));
    // The secure session is the one this reply set, never a cookie left from an earlier sign-in.
    if (!reply.session_cookie) return fail(std::string(account_text::no_session));
    const std::string* address = string_member(*user, "email");
    if (!address) return fail(std::string(account_text::bad_email));

    // The new session is written before it replaces the old one: a failed save leaves both the
    // memory and the file as they were.
    const bool other_account = *id != session.owner;
    Secrets after = session;
    crypto::WipeOnExit wipe_copy(after.key);  // whichever copy of the key is left here at the end
    if (other_account) after.key.reset();
    after.owner = *id;
    after.email = *address;
    after.cookie = std::move(*reply.session_cookie);
    after.temporary.reset();
    const CloudServices& services = runtime.services;
    QUORVEL_TRY(write_secure_session(*services.files, *services.protection, runtime.session_path, after));
    // Then in one step, with nothing sent between its parts.
    std::swap(session, after);
    runtime.api_token.reset();
    if (other_account) (void)clear_device_list(state);

    runtime.status.state = std::string(status_text::signed_in);
    runtime.status.last_error.reset();
    refresh_cloud_status(runtime);
    emit_cloud_status(state, runtime);
    return runtime.status;
}

}  // namespace quorvel::desktop::cloud
