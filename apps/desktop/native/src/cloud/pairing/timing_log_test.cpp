/*
 * Checks the time format, the exact lines and the size limit of the timing log. A FakeWorld
 * supplies the files and a clock that the tests advance by hand, while content_of reads the result
 * from disk with the standard library, so whole files are compared byte for byte.
 */
#include "cloud/pairing/timing_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;

// Binary mode keeps line feeds as they were written; a file that cannot be opened reads as empty
// text.
std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PairingTiming, LinesAndTheirTime) {
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_utc(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(pairing_timing_line(1'700'000'000'123, 42, "/pair/state"),
              "{\"at\":\"2023-11-14T22:13:20.123Z\",\"elapsedMs\":42,\"stage\":\"/pair/state\"}\n");

    platform::fake::FakeWorld world;
    std::filesystem::create_directories(world.data_folder());
    const auto path = world.data_folder() / "pairing-timing.jsonl";
    // Taken before the clock moves, so the first line must show 1500 ms; the second line takes its
    // start at the call and shows 0.
    const auto start = world.clock.monotonic_now();
    world.clock.advance(1500ms);
    append_pairing_timing(world.files, world.clock, path, "credential", start);
    append_pairing_timing(world.files, world.clock, path, "install.wait_lock", world.clock.monotonic_now());
    const std::string at = rfc3339_utc(world.clock.now_ms());
    EXPECT_EQ(content_of(path), "{\"at\":\"" + at +
                                    "\",\"elapsedMs\":1500,\"stage\":\"credential\"}\n{\"at\":\"" + at +
                                    "\",\"elapsedMs\":0,\"stage\":\"install.wait_lock\"}\n");
    // A log that cannot be opened is silent.
    world.files.failures().fail("append_to", 1);
    append_pairing_timing(world.files, world.clock, path, "lost", start);
    EXPECT_EQ(content_of(path).find("lost"), std::string::npos);
}

TEST(PairingTiming, StartsOverPastSixtyFourKibibytes) {
    platform::fake::FakeWorld world;
    std::filesystem::create_directories(world.data_folder());
    const auto path = world.data_folder() / "pairing-timing.jsonl";
    for (std::size_t size : {std::size_t(65'536), std::size_t(65'537)}) {
        SCOPED_TRACE(size);
        // The stream is a temporary that closes at the end of this statement, so all bytes are in
        // the file before its size is asked for.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
        append_pairing_timing(world.files, world.clock, path, "credential", world.clock.monotonic_now());
        const std::string line = pairing_timing_line(world.clock.now_ms(), 0, "credential");
        // 65,536 bytes are within the limit and stay in front of the new line; with one byte more,
        // only the new line is left.
        EXPECT_EQ(content_of(path), size == 65'536 ? std::string(size, 'x') + line : line);
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
