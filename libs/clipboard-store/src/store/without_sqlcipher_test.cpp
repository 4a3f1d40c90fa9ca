// The store built on an SQLite without SQLCipher's codec (the system's library, linked into this
// test program alone) refuses to open: a history kept in the clear is never made.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "quorvel/store/history_store.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(WithoutSqlcipher, OpeningRefusesToKeepAPlaintextDatabase) {
    ASSERT_FALSE(sqlite3_compileoption_used("HAS_CODEC")) << "this program must not have SQLCipher";
    std::string folder = (fs::temp_directory_path() / "quorvel-plain-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(folder.data()));
    const fs::path file = fs::path(folder) / "history.sqlite3";
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5a);

    auto store = open_store(file, DatabaseKey(key));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "SQLCipher is required; refusing a plaintext database");
    // Nothing was written before the refusal.
    EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
