// The transport against the sync service itself, over TLS verified with the service's test CA:
// a sign-in by e-mail code (read from the service's mail sink), the API token and "head". Run by
// scripts/sync-service.sh, which starts the service and names it in the environment.
#include <gtest/gtest.h>

#include "cloud/cloud_test_support.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "service_client.hpp"

namespace quorvel::desktop::cloud {
namespace {

using testing::service_endpoints;

TEST(TransportWithTheService, SignsInByCodeAndReadsTheHead) {
    sync::testing::ServiceClient mail(sync::testing::ServiceEnvironment::from_environment());
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(Secrets{}, service_endpoints());
    const std::string email = sync::testing::unique_email("client-transport");

    ASSERT_TRUE(auth_request(runtime, "email-otp/send-verification-otp",
                             JsonValue{{"email", email}, {"type", "sign-in"}}));
    auto wrong = auth_request(runtime, "sign-in/email-otp", JsonValue{{"email", email}, {"otp", "000000"}});
    if (mail.latest_code(email) != "000000") {
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message, reply_text::bad_code);
    }
    EXPECT_TRUE(runtime.session.cookie.empty());

    auto signed_in = auth_request(runtime, "sign-in/email-otp",
                                  JsonValue{{"email", email}, {"otp", mail.latest_code(email)}});
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    const std::string* owner = string_member((*signed_in)["user"], "id");
    ASSERT_TRUE(owner);
    EXPECT_EQ(runtime.session.cookie.rfind("quorvel.session_token=", 0), 0u) << runtime.session.cookie;
    runtime.session.owner = *owner;
    runtime.session.email = email;

    auto head = sync_rpc(runtime, "head", JsonValue::object());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(compact_json(*head), R"({"cursor":"0","liveCursor":"0"})");
    // A refused request comes back as the service's status text.
    auto refused = sync_rpc(runtime, "head", JsonValue{{"after", "0"}});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("HTTP 400"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(runtime.api_token);  // only a 401 drops it
}

}  // namespace
}  // namespace quorvel::desktop::cloud
