#pragma once
// Shared checks of the fuzz targets: a reader either fails cleanly or gives a record whose written
// form reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#define QUORVEL_FUZZ_CHECK(condition)       \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
