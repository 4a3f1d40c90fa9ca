#pragma once
// Where and when a content was first captured, named by its content fingerprint: devices of one
// account exchange these (encrypted) so that an item received from another device shows the device,
// application and time of its first copy.
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel {

struct CaptureOrigin {
    std::uint32_t version = 1;
    std::string fingerprint;
    std::int64_t captured_at = 0;
    std::string device_id;
    std::string device;
    std::string source;
    std::string source_id;
    friend bool operator==(const CaptureOrigin&, const CaptureOrigin&) = default;
};

// Whether `a` is earlier than `b`: an earlier capture time, or the same time and a device id that
// is smaller byte by byte (a proper prefix being smaller). Equal times and device ids are equally
// early, so neither is earlier.
bool origin_is_earlier(const CaptureOrigin& a, const CaptureOrigin& b);

void serialize_capture_origin(const CaptureOrigin& origin, std::string& out);
std::string serialize_capture_origin(const CaptureOrigin& origin);

// Reads the object form, or the array of exactly seven members in declaration order. Types only:
// a version 2, an empty fingerprint or a negative time read without complaint.
Result<CaptureOrigin> parse_capture_origin(std::string_view text);
inline Result<CaptureOrigin> parse_capture_origin(ByteView bytes) {
    return parse_capture_origin(as_text(bytes));
}

}  // namespace quorvel
