/*
 * Tests the bearer tokens and the signing key file. The token tests sign a bearer and read it
 * back, then feed read_bearer a table of tokens that each break one rule and expect the same
 * refusal for all of them. The key tests work on real files in a directory of their own and cover
 * the first start, several starts at once, and files that must be refused. No test needs a clock
 * or a database, as read_bearer does not judge the expiry.
 */
#include "bearer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto.hpp"

namespace quorvel::sync {
namespace {

// 32 bytes, the length that load_signing_key demands.
const std::string key(32, 'k');

// A valid user bearer with both ids in UUID form, expiring 900 seconds after its issue, as the
// token route makes them.
Bearer user_bearer() {
    return Bearer{BearerRole::user, "5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e",
                  "0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d", 1'800'000'000, 1'800'000'900};
}

// A token signed under the key with this header and payload, as a forger with the key would.
std::string token_of(std::string_view header, std::string_view payload) {
    std::string signed_part = base64url(header) + "." + base64url(payload);
    return signed_part + "." + base64url(hmac_sha256(key, signed_part));
}

// Comparing whole bearers covers each field, including the role and the empty session of the
// anonymous one, which is not written into the token.
TEST(BearerTest, SignedBearersReadBack) {
    auto user = user_bearer();
    auto read = read_bearer(key, sign_bearer(key, user));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, user);

    Bearer anonymous{BearerRole::anonymous, "9d0b8a1c-2e3f-4a5b-9c6d-7e8f9a0b1c2d", "", 1'800'000'000,
                     1'800'003'600};
    auto read_anonymous = read_bearer(key, sign_bearer(key, anonymous));
    ASSERT_TRUE(read_anonymous);
    EXPECT_EQ(*read_anonymous, anonymous);
}

TEST(BearerTest, RefusesEveryOtherToken) {
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    const std::string payload =
        R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"authenticated","sid":"0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d","iat":1,"exp":2})";
    std::string good = token_of(header, payload);
    // This token must be accepted first. Otherwise the cases below, built from the same header and
    // payload, could be refused for a fault they share and would prove nothing.
    ASSERT_TRUE(read_bearer(key, good));
    // Everything after the last dot. The changed payload below carries this signature, which was
    // made for another subject.
    std::string signature = good.substr(good.rfind('.') + 1);

    // Cases made with token_of have a correct signature, so they get past that check and are
    // refused for their header or their payload.
    struct Case {
        const char* id;
        std::string token;
    } cases[] = {
        {"other-key", sign_bearer(std::string(32, 'x'), user_bearer())},
        {"payload-changed-after-signing",
         base64url(header) + "." +
             base64url(
                 R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4f","role":"authenticated","sid":"0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d","iat":1,"exp":2})") +
             "." + signature},
        {"alg-none", base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload) + "."},
        {"other-alg", token_of(R"({"alg":"HS512","typ":"JWT"})", payload)},
        {"two-parts", base64url(header) + "." + base64url(payload)},
        {"four-parts", good + ".x"},
        {"padded-signature", good + "="},
        {"empty", ""},
        {"subject-not-a-uuid",
         token_of(
             header,
             R"({"sub":"admin","role":"authenticated","sid":"0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d","iat":1,"exp":2})")},
        {"user-without-session",
         token_of(
             header,
             R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"authenticated","iat":1,"exp":2})")},
        {"unknown-role",
         token_of(header,
                  R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"service","iat":1,"exp":2})")},
        {"expiry-not-an-integer",
         token_of(header,
                  R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"anonymous","iat":1,"exp":2.5})")},
        {"expiry-far-beyond-any-clock",
         token_of(header,
                  R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"anonymous","iat":1,"exp":1e30})")},
        {"repeated-member",
         token_of(
             header,
             R"({"sub":"5f0c1c52-8f0e-4d0c-9d5e-0d2a6b1f3c4e","role":"anonymous","role":"authenticated","iat":1,"exp":2})")},
    };
    for (const auto& c : cases) {
        auto read = read_bearer(key, c.token);
        ASSERT_FALSE(read) << c.id;
        // The whole refusal is compared, so a case that gave away its reason through another code
        // or message would fail.
        EXPECT_EQ(read.error(), (Refusal{401, "INVALID_TOKEN", "The bearer token is not valid"})) << c.id;
    }
}

class SigningKeyTest : public ::testing::Test {
  protected:
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directories.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quorvel-sync-key-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::path path = dir / "jwt-key";
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// The first call makes the file and the second reads it back. Equal keys show that an existing
// file is kept, not replaced.
TEST_F(SigningKeyTest, MadeOnceWithOwnerOnlyAccessAndKept) {
    auto made = load_signing_key(path);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->size(), 32u);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto again = load_signing_key(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *made);
}

// Eight threads stand in for gateways that start at the same moment on an empty directory.
// Whichever links its file first decides the key for all.
TEST_F(SigningKeyTest, GatewaysStartingTogetherShareOneKey) {
    std::vector<std::string> keys(8);
    std::vector<std::thread> starts;
    for (auto& k : keys) {
        // Each thread writes to its own element, and the vector does not change size while they
        // run, so no lock is needed. The keys are read after the joins.
        starts.emplace_back([&] {
            auto loaded = load_signing_key(path);
            k = loaded ? *loaded : "failed: " + loaded.error();
        });
    }
    for (auto& t : starts) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // Starts that all failed alike would also give equal texts. Those are longer than 32
    // characters, so this line catches them.
    EXPECT_EQ(keys[0].size(), 32u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(SigningKeyTest, RefusesAKeyOthersCanReadOrThatIsNoKey) {
    ASSERT_TRUE(load_signing_key(path));
    // Turns 0600 into 0640. The content is still a good key, so the mode alone causes the refusal.
    std::filesystem::permissions(path, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    auto readable = load_signing_key(path);
    ASSERT_FALSE(readable);
    EXPECT_NE(readable.error().find("mode 0600"), std::string::npos) << readable.error();

    std::filesystem::remove(path);
    { std::ofstream(path) << "short\n"; }
    // Sets the mode to 0600 whatever the umask gave the new file. Without this the mode check
    // could refuse it first, and the key's length would go untested.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto short_key = load_signing_key(path);
    ASSERT_FALSE(short_key);
    EXPECT_NE(short_key.error().find("32-byte key"), std::string::npos) << short_key.error();
}

}  // namespace
}  // namespace quorvel::sync
