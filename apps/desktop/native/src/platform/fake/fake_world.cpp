/*
 * Sets up a scratch folder with a unique name for each fake world and removes it again when the
 * world ends.
 */
#include "platform/fake/fake_world.hpp"

#include <system_error>

#include "quorvel/support/crypto.hpp"

namespace quorvel::platform::fake {

namespace {
std::filesystem::path new_home() {
    auto path = std::filesystem::temp_directory_path() / ("quorvel-fake-" + new_uuid_v4());
    std::filesystem::create_directories(path);
    return path;
}
}  // namespace

FakeWorld::FakeWorld() : home(new_home()) {}

FakeWorld::~FakeWorld() {
    stop_threads();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

void FakeWorld::stop_threads() {
    clipboard.shutdown();
    // Must come before join_all(), since a thread still asleep in virtual time would keep the join
    // waiting.
    clock.release_all();
    threads.join_all();
}

Platform FakeWorld::platform() {
    return Platform{shell,           clipboard, windows, protection, start_at_login, ocr,   tray,   hot_keys,
                    single_instance, urls,      system,  files,      threads,        clock, errors_};
}

std::filesystem::path FakeWorld::data_folder(std::string_view identifier) const {
    return home / "data" / std::string(identifier);
}

std::string FakeWorld::error_output() const {
    return errors_.str();
}

}  // namespace quorvel::platform::fake
