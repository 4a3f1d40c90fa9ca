#pragma once
// The pairing flow's timing log, "pairing-timing.jsonl" in the data folder: one JSON line
// {"at","elapsedMs","stage"} per measured step, the log started over once it is larger than 64 KiB.
// Every line is written through its own handle, so steps of several commands may log at once;
// nothing of the log's failures reaches the flow.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/api/clock.hpp"
#include "platform/api/files.hpp"

namespace quorvel::desktop::cloud {

inline constexpr std::uint64_t pairing_timing_max_bytes = 65'536;

// RFC 3339 UTC with milliseconds: "2026-12-16T08:09:10.123Z".
std::string rfc3339_utc(std::int64_t unix_ms);

// One line: {"at":…,"elapsedMs":…,"stage":…} and a line feed.
std::string pairing_timing_line(std::int64_t unix_ms, std::int64_t elapsed_ms, std::string_view stage);

// Appends the line of `stage`, its elapsed time measured from `start` on the monotonic clock.
void append_pairing_timing(platform::Files& files, platform::Clock& clock, const std::filesystem::path& path,
                           std::string_view stage, platform::Clock::Duration start);

}  // namespace quorvel::desktop::cloud
