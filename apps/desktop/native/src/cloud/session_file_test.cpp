/*
 * Saves and loads the cloud session on a file system whose operations can be made to fail, with a
 * fake data protection tied to a user. The write and read helpers share one fixture and one path,
 * so a load sees what the last save left on disk. The tests cover the round trip, saves that fail
 * at different steps, and loads that must be refused. Some checks compare raw bytes, because a
 * load alone would not reveal secrets in the clear or a rewritten file.
 */
#include "cloud/session_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_test_support.hpp"
#include "quorvel/config/cloud_constants.hpp"

namespace quorvel::desktop::cloud {
namespace {

using testing::CloudFixture;

// A file that cannot be opened gives empty bytes, not an error.
Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class SessionFileTest : public ::testing::Test {
  protected:
    // The members are initialised before this body runs, so the path is ready here. An output
    // stream does not create missing folders.
    SessionFileTest() { std::filesystem::create_directories(path.parent_path()); }

    Secrets session() {
        Secrets s = testing::enabled_session();
        s.device = "0c9b7f4e-1d2a-4e3b-8c5d-6e7f8a9b0c1d";
        s.environment = std::string(cloud_constants::environment);
        s.temporary = TemporaryGrant{"grant-1", "token-1", "secret-1", 1'700'000'100'000, 2};
        return s;
    }
    Status write(const Secrets& s) {
        return write_secure_session(fixture.world.files, fixture.world.protection, path, s);
    }
    // Three outcomes: a failure, a success holding nothing when there is no file, or the session.
    Result<std::optional<Secrets>> read() {
        return read_secure_session(fixture.world.files, fixture.world.protection, path,
                                   cloud_constants::environment);
    }

    CloudFixture fixture;
    // Must stay below the fixture: members are initialised in declaration order, and this one asks
    // the fixture for its folder.
    const std::filesystem::path path = fixture.world.data_folder() / "cloud-session.dpapi";
};

TEST_F(SessionFileTest, RoundTripThroughDataProtection) {
    auto nothing = read();  // no file: no session
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    ASSERT_TRUE(write(session()));
    auto read_back = read();
    ASSERT_TRUE(read_back && *read_back);
    EXPECT_EQ(**read_back, session());
    EXPECT_FALSE(std::filesystem::exists(session_temporary_path(path)));
    EXPECT_EQ(session_temporary_path(path).filename(), "cloud-session.tmp");

    // The file is the protected blob alone: none of the secrets stand in it in the clear.
    Bytes content = file_bytes(path);
    EXPECT_EQ(platform::fake::FakeDataProtection::description_of(content), "Quorvel database");
    for (std::string_view secret :
         {"quorvel.session_token=abc", "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3", "secret-1", "token-1",
          "\"cookie\""})
        EXPECT_FALSE(contains(content, secret)) << secret;
}

TEST_F(SessionFileTest, AFailedSaveLeavesTheOldFileByteForByte) {
    ASSERT_TRUE(write(session()));
    const Bytes before = file_bytes(path);
    Secrets changed = session();
    changed.owner = "another-owner";
    struct Case {
        const char* failing;
        std::string_view error;  // empty: the file system's own text
    };
    for (const Case& c : std::vector<Case>{{"rename_over", session_save_failed_text},
                                           {"write", ""},
                                           {"flush", ""},
                                           {"create_or_truncate", ""}}) {
        SCOPED_TRACE(c.failing);
        // Nothing resets the injected failure, so the save has to use it up; the later cases and
        // the final save run on the same fixture.
        fixture.world.files.failures().fail(c.failing, 1);
        Status saved = write(changed);
        ASSERT_FALSE(saved);
        if (!c.error.empty()) {
            EXPECT_EQ(saved.error().message, c.error);
        }
        // Equal bytes show that the file was not touched; the read then shows that it still opens
        // as the old session.
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ((*read())->owner, session().owner);
    }
    // The next save overwrites a temporary file left behind.
    ASSERT_TRUE(write(changed));
    EXPECT_EQ((*read())->owner, "another-owner");
}

TEST_F(SessionFileTest, ReadingRefusesOtherEnvironmentsAndUsers) {
    struct Case {
        const char* name;
        std::string environment;
    };
    std::string one_byte_off(cloud_constants::environment);
    // Flipping the lowest bit keeps the length and always changes the character, for example 'a'
    // (0x61) to '`' (0x60), so only a comparison that reaches the last byte notices.
    one_byte_off.back() ^= 1;
    for (const Case& c : std::vector<Case>{{"one byte off", one_byte_off},
                                           {"longer", std::string(cloud_constants::environment) + "x"},
                                           {"shorter", one_byte_off.substr(0, 44)}}) {
        SCOPED_TRACE(c.name);
        Secrets s = session();
        s.environment = c.environment;
        // Saving accepts a foreign environment; the refusal comes from loading.
        ASSERT_TRUE(write(s));
        auto refused = read();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, environment_mismatch_text);
    }
    // The environment is right again, so the user is the only remaining reason to refuse.
    ASSERT_TRUE(write(session()));
    fixture.world.protection.set_user("mallory");
    auto other_user = read();
    ASSERT_FALSE(other_user);
    EXPECT_EQ(other_user.error().message, "fake data protection: the key is not valid for this user");

    fixture.world.protection.set_user("alice");
    ASSERT_TRUE(fixture.world.protection.protect(as_bytes(R"({"cookie":""})"), "Quorvel database"));
    {
        // The inner scope closes the stream, which puts the bytes on disk before the read below.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        Bytes blob = *fixture.world.protection.protect(as_bytes(R"({"cookie":""})"), "Quorvel database");
        out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    }
    auto unreadable = read();
    ASSERT_FALSE(unreadable);
    // This blob opens for the user and holds valid JSON, so the failure has to come from the
    // missing member and name it.
    EXPECT_NE(unreadable.error().message.find("owner"), std::string::npos) << unreadable.error().message;
}

}  // namespace
}  // namespace quorvel::desktop::cloud
