#pragma once
// Identifiers and small records that several platform interfaces share.
#include <cstdint>

#include "quorvel/support/bytes.hpp"

namespace quorvel::platform {

// A top-level window of the desktop as the backend names it (an HWND, an X11 window id). Only
// compared and handed back, never interpreted by the core.
using WindowId = std::uint64_t;
inline constexpr WindowId no_window = 0;

// A process id; 0 means "unknown" or "no process".
using ProcessId = std::uint32_t;

// The clipboard's change counter. It wraps around, so only differences are meaningful.
using ClipboardSequence = std::uint32_t;

// 8-bit RGBA pixels, rows from the top, no padding between rows.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes pixels;  // width * height * 4 bytes
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace quorvel::platform
