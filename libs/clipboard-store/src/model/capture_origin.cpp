/*
 * Writes a CaptureOrigin as a JSON object, reads it back from an object or an array, and tells
 * which of two origins is earlier. Reading checks types and number ranges but not meaning, so a
 * version of 2 or a negative time is accepted.
 */
#include "quorvel/model/capture_origin.hpp"

#include "model/json_forms.hpp"

namespace quorvel {
namespace {

// The order of the names gives the array form its positions, so changing it changes what an
// existing array means. Unknown keys are skipped, as the shape is not strict.
const json::Fields::Shape& origin_shape() {
    static const json::Fields::Shape shape{
        "CaptureOrigin",
        {"version", "fingerprint", "capturedAt", "deviceId", "device", "source", "sourceId"},
        false,
        true};
    return shape;
}

Result<CaptureOrigin> read_origin(const json::Value& value) {
    // The array form names every member by its place, so it must hold all seven.
    if (const auto* array = value.array(); array && array->size() != origin_shape().members.size()) {
        return std::unexpected(json::invalid_length("CaptureOrigin", array->size(), "7 elements"));
    }
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, origin_shape()));
    CaptureOrigin origin;
    // The braced list is evaluated left to right, so finish() has to stay last: it reports what
    // the required() calls before it noted. A wrong type is therefore reported ahead of an absent
    // member.
    QUORVEL_TRY(json::first_failure(
        {fields.required("version", origin.version), fields.required("fingerprint", origin.fingerprint),
         fields.required("capturedAt", origin.captured_at), fields.required("deviceId", origin.device_id),
         fields.required("device", origin.device), fields.required("source", origin.source),
         fields.required("sourceId", origin.source_id), fields.finish()}));
    return origin;
}

}  // namespace

// The device id breaks ties, so the answer does not depend on argument order. Two origins equal in
// both are not earlier than each other.
bool origin_is_earlier(const CaptureOrigin& a, const CaptureOrigin& b) {
    if (a.captured_at != b.captured_at) return a.captured_at < b.captured_at;
    // std::string compares its bytes as unsigned values, a proper prefix first.
    return a.device_id < b.device_id;
}

void serialize_capture_origin(const CaptureOrigin& origin, std::string& out) {
    json::append(json::Json{{"version", origin.version},
                            {"fingerprint", origin.fingerprint},
                            {"capturedAt", origin.captured_at},
                            {"deviceId", origin.device_id},
                            {"device", origin.device},
                            {"source", origin.source},
                            {"sourceId", origin.source_id}},
                 out);
}

std::string serialize_capture_origin(const CaptureOrigin& origin) {
    std::string out;
    serialize_capture_origin(origin, out);
    return out;
}

Result<CaptureOrigin> parse_capture_origin(std::string_view text) {
    return json::parse_with(text, read_origin);
}

}  // namespace quorvel
