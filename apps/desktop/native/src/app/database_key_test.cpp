/*
 * Checks how open_database_key creates, unlocks or refuses the key file in a data folder, and how
 * dpapi_transform limits and round-trips its input. The fixture's tests prepare files, inject
 * faults into the fake file system or data protection, call open() and then compare the error and
 * what is left on disk. They share one rule: a key file found on disk stays as it was, and a
 * failed creation leaves none. The DpapiTransformTest tests need no folder.
 */
#include "app/database_key.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop {
namespace {

using platform::fake::FakeDataProtection;

class DatabaseKeyTest : public ::testing::Test {
  protected:
    DatabaseKeyTest() : dir(world.home / "data") { std::filesystem::create_directories(dir); }

    Result<DatabaseKeyBytes> open() { return open_database_key(world.files, world.protection, dir); }
    // A missing file reads as empty bytes here, so a test that must tell missing from empty checks
    // exists() instead. Binary mode stops Windows from translating line endings.
    Bytes file(std::string_view name) {
        std::ifstream in(dir / name, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void write(std::string_view name, ByteView bytes) {
        // The temporary stream truncates an existing file and is closed at the end of the
        // statement, so the bytes are in place before a following open() reads them.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // A valid blob of the current fake user holding `size` bytes.
    Bytes blob_of(std::size_t size) {
        return *world.protection.protect(Bytes(size, 7), protection_description);
    }

    // Declared before dir because members are initialised in declaration order and the constructor
    // derives dir from world.home.
    platform::fake::FakeWorld world;
    std::filesystem::path dir;
};

TEST_F(DatabaseKeyTest, FreshFolderGetsOneKeyThatLaterStartsUnlock) {
    auto first = open();
    ASSERT_TRUE(first) << first.error().message;
    Bytes blob = file(database_key_file);
    EXPECT_EQ(FakeDataProtection::description_of(blob), "Quorvel database");
    EXPECT_EQ(as_text(blob).find(as_text(ByteView(first->bytes()))), std::string_view::npos)
        << "key in the clear";

    // A database beside the key does not matter: the existing key is unlocked, the file unchanged.
    write(database_file, to_bytes("db"));
    auto second = open();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->bytes(), first->bytes());
    EXPECT_EQ(file(database_key_file), blob);
}

// A new key could not decrypt a database written under an earlier one, so creation is allowed only
// while no database file exists. The content "db" shows that its presence is enough; it need not
// be a real database.
TEST_F(DatabaseKeyTest, DatabaseWithoutKeyIsRefusedAndNothingIsWritten) {
    write(database_file, to_bytes("db"));
    auto key = open();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "Database key is missing; refusing to replace it");
    EXPECT_FALSE(std::filesystem::exists(dir / database_key_file));
}

// Covers both ways a stored key is refused: the blob does not unprotect, or it does but does not
// hold 32 bytes. The 16 and 64 byte blobs are valid for the current user, so only the length check
// can stop them.
TEST_F(DatabaseKeyTest, KeyFilesThatDoNotUnlock) {
    struct Case {
        const char* id;
        std::function<Bytes()> content;
        const char* message;
    };
    const std::vector<Case> cases{
        {"another_user",
         [&] {
             // Only the blob is made as bob; alice must be back before open() runs, or the key
             // would unlock and the case would prove nothing.
             world.protection.set_user("bob");
             Bytes b = blob_of(32);
             world.protection.set_user("alice");
             return b;
         },
         "Unable to unlock the database with this Windows account"},
        {"random_bytes", [] { return Bytes(48, 0x3c); },
         "Unable to unlock the database with this Windows account"},
        {"16_bytes", [&] { return blob_of(16); }, "Invalid database key"},
        {"64_bytes", [&] { return blob_of(64); }, "Invalid database key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Bytes content = c.content();
        write(database_key_file, content);
        auto key = open();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, c.message);
        EXPECT_EQ(file(database_key_file), content) << "an existing key file is never changed";
    }
}

// A backend that names the cause in its text, and whose key store can be made unreachable.
class CauseNamingProtection final : public platform::DataProtection {
  public:
    explicit CauseNamingProtection(platform::DataProtection& inner) : inner_(inner) {}
    Result<Bytes> protect(ByteView data, std::string_view description) override {
        return inner_.protect(data, description);
    }
    Result<Bytes> unprotect(ByteView blob) override {
        // Fails before the blob is looked at, so even a good key file gives busy while the flag is
        // set.
        if (key_store_locked) return fail("the key store is locked", ErrorKind::busy);
        return inner_.unprotect(blob);
    }
    std::string unlock_failure_text(const Error& cause) const override {
        return "cannot unlock: " + cause.message;
    }
    bool key_store_locked = false;

  private:
    platform::DataProtection& inner_;
};

// Errors of kind failed from unprotect are reworded through unlock_failure_text, while a busy one
// passes through without the "cannot unlock: " prefix. The locked case uses a valid 32-byte blob,
// so the flag is its only reason to fail.
TEST_F(DatabaseKeyTest, TheBackendsTextIsGivenTheCauseAndAnUnreachableKeyStoreSpeaksForItself) {
    CauseNamingProtection protection(world.protection);
    struct Case {
        const char* id;
        std::function<Bytes()> content;
        bool key_store_locked;
        const char* message;
        ErrorKind kind;
    };
    const std::vector<Case> cases{
        {"another_user",
         [&] {
             world.protection.set_user("bob");
             Bytes b = blob_of(32);
             world.protection.set_user("alice");
             return b;
         },
         false, "cannot unlock: fake data protection: the key is not valid for this user", ErrorKind::failed},
        {"random_bytes", [] { return Bytes(48, 0x3c); }, false,
         "cannot unlock: fake data protection: the data is not a protected blob", ErrorKind::failed},
        {"key_store_locked", [&] { return blob_of(32); }, true, "the key store is locked", ErrorKind::busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        write(database_key_file, c.content());
        protection.key_store_locked = c.key_store_locked;
        auto key = open_database_key(world.files, protection, dir);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, c.message);
        EXPECT_EQ(key.error().kind, c.kind);
    }
}

TEST_F(DatabaseKeyTest, UnreadableKeyFileGivesTheFileSystemError) {
    write(database_key_file, blob_of(32));
    world.files.failures().fail("read_file", 1);
    auto key = open();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "fake read_file failed");
}

// A key file cut short by a failing write or flush would make every later start fail; the file
// this call created is removed, and the next start makes a good one.
TEST_F(DatabaseKeyTest, FailedWriteOrFlushRemovesTheNewKeyFile) {
    for (const char* op : {"write", "flush"}) {
        SCOPED_TRACE(op);
        // The fault fires once, so the second open() below runs without it and shows that the
        // folder recovered.
        world.files.failures().fail(op, 1);
        auto key = open();
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, std::string("fake ") + op + " failed");
        EXPECT_FALSE(std::filesystem::exists(dir / database_key_file));
        ASSERT_TRUE(open());
        // Without this the flush pass would find the key left by the write pass and unlock it
        // instead of creating one.
        ASSERT_TRUE(std::filesystem::remove(dir / database_key_file));
    }
}

// Both steps fail before a file of this call exists, so there is nothing to clean up: removed()
// staying empty shows that the cleanup after a failed write is not run here.
TEST_F(DatabaseKeyTest, FailedProtectOrCreateWritesNothing) {
    for (const char* op : {"protect", "create_new"}) {
        SCOPED_TRACE(op);
        if (std::string_view(op) == "protect") {
            world.protection.failures().fail(op, 1);
        } else {
            world.files.failures().fail(op, 1);
        }
        ASSERT_FALSE(open());
        EXPECT_FALSE(std::filesystem::exists(dir / database_key_file));
        EXPECT_TRUE(world.files.removed().empty());
    }
}

// A key store that cannot be reached now (locked, not running) is no reason to blame the key file:
// its own text comes through, and the file stays as it is.
TEST_F(DatabaseKeyTest, UnreachableKeyStorePassesThroughAsBusy) {
    const Bytes blob = blob_of(32);
    write(database_key_file, blob);
    const Error locked{"The keyring is locked; unlock it and start again", ErrorKind::busy};
    world.protection.failures().fail_with("unprotect", locked, 1);
    auto key = open();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), locked);
    EXPECT_EQ(file(database_key_file), blob);
    EXPECT_TRUE(world.files.removed().empty());
    EXPECT_TRUE(open()) << "the next start unlocks the same file";
}

// Counts the calls and answers without looking at the data, which need not exist.
class CountingProtection final : public platform::DataProtection {
  public:
    Result<Bytes> protect(ByteView, std::string_view) override {
        ++calls;
        return Bytes{1};
    }
    Result<Bytes> unprotect(ByteView) override {
        ++calls;
        return Bytes{2};
    }
    int calls = 0;
};

// Lengths that do not fit the 32-bit length of the system's data blob never reach the platform.
TEST(DpapiTransformTest, InputsOfFourGibibytesOrMoreAreRefusedFirst) {
    static const std::uint8_t nothing = 0;
    struct Case {
        std::size_t size;
        bool refused;
    };
    for (const Case& c : {Case{0xFFFF'FFFFu, false}, Case{std::size_t{1} << 32, true},
                          Case{(std::size_t{1} << 32) + 1, true}}) {
        for (bool protect : {true, false}) {
            SCOPED_TRACE(std::to_string(c.size) + (protect ? " protect" : " unprotect"));
            CountingProtection protection;
            // Only the length is looked at before the refusal.
            auto result = dpapi_transform(protection, ByteView(&nothing, c.size), protect);
            EXPECT_EQ(protection.calls, c.refused ? 0 : 1);
            EXPECT_EQ(result.has_value(), !c.refused);
            if (!result) {
                EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
            }
        }
    }
}

TEST(DpapiTransformTest, RoundTripsAndRefusesForeignBlobs) {
    FakeDataProtection protection;
    // The explicit length of 12 (6 + 1 + 5) keeps the bytes after the NUL; without it the string
    // would end at "secret" and the round trip would not cover embedded zeros.
    const Bytes data = to_bytes(std::string("secret\0bytes", 12));
    auto blob = dpapi_transform(protection, data, true);
    ASSERT_TRUE(blob);
    EXPECT_EQ(*dpapi_transform(protection, *blob, false), data);
    EXPECT_FALSE(dpapi_transform(protection, to_bytes("no blob"), false));
    protection.set_user("bob");
    EXPECT_FALSE(dpapi_transform(protection, *blob, false));
}

}  // namespace
}  // namespace quorvel::desktop
