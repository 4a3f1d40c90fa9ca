/*
 * Formats one measured step as a JSON line and adds it to a log file: append_pairing_timing
 * chooses the handle by the file's size, then writes what pairing_timing_line builds with the help
 * of rfc3339_utc.
 */
#include "cloud/pairing/timing_log.hpp"

#include <chrono>
#include <cstdio>

#include "quorvel/json/text.hpp"

namespace quorvel::desktop::cloud {

std::string rfc3339_utc(std::int64_t unix_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(unix_ms)};
    // floor rounds towards the past, so the time of day below is not negative even before 1970: -1
    // ms gives 1969-12-31 and 23:59:59.999.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()), int(time.subseconds().count()));
    return text;
}

std::string pairing_timing_line(std::int64_t unix_ms, std::int64_t elapsed_ms, std::string_view stage) {
    return "{\"at\":" + json::quote(rfc3339_utc(unix_ms)) + ",\"elapsedMs\":" + std::to_string(elapsed_ms) +
           ",\"stage\":" + json::quote(stage) + "}\n";
}

void append_pairing_timing(platform::Files& files, platform::Clock& clock, const std::filesystem::path& path,
                           std::string_view stage, platform::Clock::Duration start) {
    // The size is taken before the write, so a log of exactly 65,536 bytes still gets its line and
    // ends up past the limit. When no size is known, the line is appended.
    const auto size = files.file_size(path);
    auto file =
        size && *size > pairing_timing_max_bytes ? files.create_or_truncate(path) : files.append_to(path);
    if (!file) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic_now() - start);
    (void)(*file)->write(as_bytes(pairing_timing_line(clock.now_ms(), elapsed.count(), stage)));
}

}  // namespace quorvel::desktop::cloud
