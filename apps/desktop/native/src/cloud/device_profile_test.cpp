/*
 * Pins the rules by which this device describes itself. The first three tests feed plain text to
 * the version and device type functions; the last two run build_device_profile over a FakeWorld
 * whose chassis query and clock are scripted. There the device type comes from the chassis answer,
 * failing that from the name, and failing both it is "monitor". The clock is fake, so the wait for
 * a slow query can be measured exactly.
 */
#include "cloud/device_profile.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_world.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeSystem;
using State = platform::ChassisQuery::Poll::State;

TEST(DeviceProfile, WindowsVersionRule) {
    struct Case {
        const char* build;
        const char* display;
        const char* product;
        const char* version;
    };
    // From build 22000 on, the first "Windows 10" in the product becomes "Windows 11"; the second
    // row shows that a later one stays. The server products hold no such text and pass unchanged
    // even at 26100. "22631a" and 99999999999 do not count as build numbers, so the product stays
    // as given, while an empty build gives the unknown text. An empty display version leaves its
    // two spaces.
    const std::vector<Case> cases{
        {"22631", "23H2", "Windows 10 Pro", "Windows 11 Pro 23H2 (Build 22631)"},
        {"22000", "21H2", "Windows 10 Home Windows 10", "Windows 11 Home Windows 11 21H2 (Build 22000)"},
        {"21999", "21H1", "Windows 10 Pro", "Windows 10 Pro 21H1 (Build 21999)"},
        {"20348", "21H2", "Windows Server 2022 Standard", "Windows Server 2022 Standard 21H2 (Build 20348)"},
        {"26100", "24H2", "Windows Server 2025 Datacenter",
         "Windows Server 2025 Datacenter 24H2 (Build 26100)"},
        {"", "23H2", "Windows 10 Pro", "Windows（版本未知）"},
        {"22631", "23H2", "", "Windows 23H2 (Build 22631)"},
        {"22631", "", "Windows 10 Pro", "Windows 11 Pro  (Build 22631)"},
        {"22631a", "23H2", "Windows 10 Pro", "Windows 10 Pro 23H2 (Build 22631a)"},
        {"99999999999", "", "Windows 10", "Windows 10  (Build 99999999999)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(windows_system_version(c.build, c.display, c.product), c.version);
    }
}

TEST(DeviceProfile, DeviceTypeTables) {
    struct Case {
        const char* output;
        std::optional<std::string> type;
    };
    // One matching code anywhere in the comma list is enough: "3,9" is a laptop although 3 alone
    // is not. Parts that do not match, such as "x" or 256, are passed over rather than ending the
    // search, and blanks, a line end and a leading plus are accepted.
    const std::vector<Case> chassis{
        {"10", "laptop"},   {"3", std::nullopt}, {" 9 , 3 ", "laptop"},   {"3,9", "laptop"},
        {"+31", "laptop"},  {"", std::nullopt},  {"+", std::nullopt},     {"256,8", "laptop"},
        {"x,14", "laptop"}, {"30\n", "laptop"},  {"12,13", std::nullopt}, {"-9", std::nullopt},
    };
    for (const Case& c : chassis) EXPECT_EQ(device_type_of_chassis(c.output), c.type) << c.output;

    // Here `output` holds a device name. Letter case does not matter, and tablet words win over
    // phone words: "ipad-phone" is a tablet.
    const std::vector<Case> names{
        {"ThinkPad-X1", "laptop"}, {"office-pc", std::nullopt}, {"Anna's iPhone", "smartphone"},
        {"ipad-phone", "tablet"},  {"我的平板", "tablet"},      {"ANDROID box", "smartphone"},
        {"MacBook Air", "laptop"}, {"笔记本电脑", "laptop"},    {"PHONE", "smartphone"},
    };
    for (const Case& c : names) EXPECT_EQ(device_type_of_name(c.output), c.type) << c.output;
}

TEST(DeviceProfile, LinuxVersionFromOsRelease) {
    struct Case {
        std::optional<std::string> os_release;
        std::string version;
    };
    // PRETTY_NAME wins over NAME with VERSION. The last two rows hold the cut at 128 bytes: 126
    // letters and the two-byte "é" just fit, but after 127 letters the whole "é" goes, since half
    // of it would be broken UTF-8.
    const std::vector<Case> cases{
        {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
         "(bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME=Fedora\nVERSION='40 (Workstation)'\n", "Fedora 40 (Workstation)"},
        {"PRETTY_NAME=\"say \\\"hi\\\"\"\n", "say \"hi\""},
        {"ID=arch\n", "Linux（版本未知）"},
        {std::nullopt, "Linux（版本未知）"},
        {"PRETTY_NAME=\"" + std::string(126, 'a') + "é\"", std::string(126, 'a') + "é"},
        {"PRETTY_NAME=\"" + std::string(127, 'a') + "é\"", std::string(127, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(linux_system_version(c.os_release), c.version);
}

TEST(DeviceProfile, ProfileFromTheChassisThenTheName) {
    platform::fake::FakeWorld world;
    world.system.set_chassis({State::done, "10", false});
    EXPECT_EQ(build_device_profile(world.system, world.clock, "office-pc"),
              (DeviceProfile{"office-pc", "FakeOS", "laptop", "FakeOS 1"}));
    // Code 3 gives no type, so the name decides; "office-pc" says nothing either, which leaves
    // "monitor".
    world.system.set_chassis({State::done, "3", false});
    EXPECT_EQ(build_device_profile(world.system, world.clock, "ThinkPad-X1").device_type, "laptop");
    EXPECT_EQ(build_device_profile(world.system, world.clock, "office-pc").device_type, "monitor");
    world.system.set_chassis({State::failed, "", false});
    EXPECT_EQ(build_device_profile(world.system, world.clock, "Anna's iPhone").device_type, "smartphone");
    // A query that cannot start costs no time.
    world.system.failures().fail("start_chassis_query");
    // Drops the waits of the earlier calls, so that the check below sees only this one.
    world.clock.clear_sleeps();
    EXPECT_EQ(build_device_profile(world.system, world.clock, "我的平板").device_type, "tablet");
    EXPECT_TRUE(world.clock.sleeps().empty());
}

TEST(DeviceProfile, ASlowQueryIsStoppedAtItsDeadline) {
    platform::fake::FakeWorld world;
    // The last member keeps the query from finishing, so its "10" is not used.
    world.system.set_chassis({State::done, "10", true});
    world.clock.set_auto_advance(true);
    const auto start = world.clock.monotonic_now();
    DeviceProfile profile = build_device_profile(world.system, world.clock, "ThinkPad");
    EXPECT_EQ(profile.device_type, "laptop");  // from the name
    EXPECT_EQ(world.clock.monotonic_now() - start, 3s);
    EXPECT_EQ(world.system.chassis_queries_stopped(), 1u);
    auto sleeps = world.clock.sleeps();
    // 60 waits of 50 ms make up the 3 s deadline.
    EXPECT_EQ(sleeps.size(), 60u);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 50ms; }));
}

}  // namespace
}  // namespace quorvel::desktop::cloud
