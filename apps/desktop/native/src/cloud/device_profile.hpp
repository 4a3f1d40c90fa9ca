#pragma once
// How this computer describes itself to the user's other devices: its name, the platform, a device
// type that names its icon ("laptop", "tablet", "smartphone" or "monitor") and a readable system
// version. Built once at start-up; never fails, every probe falls back.
//
// The device type comes from the computer's chassis types when a query answers within 3 s (polled
// every 50 ms, stopped at the deadline), else from keywords of the device name, else "monitor".
// The system version on Linux comes from the os-release file; the Windows rule (product name,
// display version, build number) is kept for the Windows backend as a function of its three values.
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/clock.hpp"
#include "platform/api/system.hpp"
#include "quorvel/model/cloud_records.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::chrono::seconds chassis_deadline{3};
inline constexpr std::chrono::milliseconds chassis_poll_interval{50};
// Other devices refuse a profile whose system version is longer.
inline constexpr std::size_t max_system_version_bytes = 128;

DeviceProfile build_device_profile(platform::System& system, platform::Clock& clock,
                                   const std::string& device_name);

// "laptop" when a number of the query's output (pieces between ",", trimmed, unsigned 8-bit, an
// optional "+") is the first one of the eight portable chassis types; nothing otherwise.
std::optional<std::string> device_type_of_chassis(std::string_view output);

// The first keyword of the tablet, then the smartphone, then the laptop table found in the
// lower-cased name; nothing when none occurs.
std::optional<std::string> device_type_of_name(std::string_view device_name);

// Windows: product name (Windows 10 read as Windows 11 from build 22000 on, unless a server), display
// version and build; "Windows（版本未知）" without a build number.
std::string windows_system_version(std::string_view build_number, std::string_view display_version,
                                   std::string_view product_name);

// Linux: PRETTY_NAME of the os-release text, else NAME and VERSION, else "Linux（版本未知）"; cut to
// 128 bytes at a character boundary.
std::string linux_system_version(const std::optional<std::string>& os_release);

}  // namespace quorvel::desktop::cloud
