#pragma once
// Signing in by e-mail code: asking the authentication service to mail a one-time code, then
// trading the address and code for a session that is kept in the runtime and saved. Signing in
// never turns sync on. Both run with the CloudRuntime lock held by the caller; the address and code
// checks (is_valid_email, is_valid_login_code) come before, in the command.
#include <string_view>

#include "cloud/cloud_state.hpp"

namespace quorvel::desktop::cloud {

// {"email": the trimmed address, "type": "sign-in"} to the code path; the reply is not read.
Status send_login_code(CloudRuntime& runtime, std::string_view email);

// Refused while sync is on. Another account than the one signed in (the first sign-in included)
// drops the held recovery key and empties the device list; every sign-in drops a temporary grant.
// The session is saved and the status published; the result is the status after it.
Result<CloudStatus> sign_in_with_code(CloudState& state, CloudRuntime& runtime, std::string_view email,
                                      std::string_view code);

}  // namespace quorvel::desktop::cloud
