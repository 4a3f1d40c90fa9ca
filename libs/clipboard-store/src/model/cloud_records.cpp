/*
 * Converts cloud records to compact JSON text and reads most of them back. The writers build a
 * json::Json value key by key, and the two to_json helpers are shared wherever a grant or a device
 * is nested. On the way in, a parse_ function hands a read_ function to json::parse_with; that
 * reader opens the object against a Shape, fills a local record through Fields and returns it only
 * if no step failed. Nested grants and devices are reached through the read_value overloads. A key
 * is spelled out in the writer, the Shape and the member call, so these must change together.
 */
#include "quorvel/model/cloud_records.hpp"

#include "model/json_forms.hpp"

namespace quorvel {
namespace {

// The version is widened to unsigned so that it is written as a plain number. It is written even
// when it is 0, although the reader accepts a grant without it.
json::Json to_json(const TemporaryGrant& grant) {
    return json::Json{{"id", grant.id},
                      {"token", grant.token},
                      {"signingSecret", grant.signing_secret},
                      {"expiresAt", grant.expires_at},
                      {"transportVersion", static_cast<unsigned>(grant.transport_version)}};
}

// Absent optionals are written as null instead of being left out, so a written device has the same
// eight keys whatever it holds. The reader takes null and a missing key alike for these members.
json::Json to_json(const ConnectedDevice& device) {
    return json::Json{{"id", device.id},
                      {"name", device.name},
                      {"platform", device.platform},
                      {"deviceType", device.device_type},
                      {"systemVersion", device.system_version},
                      {"isLocal", device.is_local},
                      {"lastSeen", json::or_null(device.last_seen)},
                      {"temporaryExpiresAt", json::or_null(device.temporary_expires_at)}};
}

}  // namespace

// Found by the member readers of json/read.hpp through argument-dependent lookup, so outside the
// unnamed namespace.
Status read_value(const json::Value& v, std::string_view, TemporaryGrant& out) {
    // Built once, on the first call, and shared by later calls. The first flag is `strict`: being
    // false, it lets members outside the list be skipped, so a grant with extra keys still reads.
    static const json::Fields::Shape shape{"struct TemporaryGrant",
                                           {"id", "token", "signingSecret", "expiresAt", "transportVersion"},
                                           false,
                                           true};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(v, shape));
    // Filled in a local so that `out` keeps its old value when a member fails.
    TemporaryGrant grant;
    // The braces evaluate the calls from left to right, and all of them run before first_failure
    // picks the result to report. finish() therefore has to stay last, after the members it
    // closes.
    QUORVEL_TRY(json::first_failure({
        fields.required("id", grant.id),
        fields.required("token", grant.token),
        fields.required("signingSecret", grant.signing_secret),
        fields.required("expiresAt", grant.expires_at),
        fields.optional("transportVersion", grant.transport_version),
        fields.finish(),
    }));
    out = std::move(grant);
    return {};
}

// Reads one device, both as an element of a list and wherever else a ConnectedDevice member is
// read. The name passed by the caller is ignored because the Shape already names the record.
Status read_value(const json::Value& v, std::string_view, ConnectedDevice& out) {
    static const json::Fields::Shape shape{"struct ConnectedDevice",
                                           {"id", "name", "platform", "deviceType", "systemVersion",
                                            "isLocal", "lastSeen", "temporaryExpiresAt"},
                                           false,
                                           true};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(v, shape));
    ConnectedDevice device;
    // systemVersion may be missing although its field is no std::optional: it then keeps the
    // default of the fresh device. lastSeen and temporaryExpiresAt stay nullopt when missing or
    // null.
    QUORVEL_TRY(json::first_failure({
        fields.required("id", device.id),
        fields.required("name", device.name),
        fields.required("platform", device.platform),
        fields.required("deviceType", device.device_type),
        fields.optional("systemVersion", device.system_version),
        fields.required("isLocal", device.is_local),
        fields.optional("lastSeen", device.last_seen),
        fields.optional("temporaryExpiresAt", device.temporary_expires_at),
        fields.finish(),
    }));
    out = std::move(device);
    return {};
}

namespace {

// Reads the secrets record, with the nested grant going through the TemporaryGrant overload of
// read_value. A bad member inside the grant fails the whole record, while a null or missing grant
// gives nullopt.
Result<Secrets> read_secrets(const json::Value& v) {
    static const json::Fields::Shape shape{
        "struct Secrets",
        {"cookie", "owner", "email", "key", "enabled", "device", "environment", "temporary"},
        false,
        true};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(v, shape));
    Secrets secrets;
    // The order here decides which failure is reported: with both owner and device missing, the
    // message names owner.
    QUORVEL_TRY(json::first_failure({
        fields.required("cookie", secrets.cookie),
        fields.required("owner", secrets.owner),
        fields.required("email", secrets.email),
        fields.optional("key", secrets.key),
        fields.required("enabled", secrets.enabled),
        fields.required("device", secrets.device),
        fields.required("environment", secrets.environment),
        fields.optional("temporary", secrets.temporary),
        fields.finish(),
    }));
    return secrets;
}

Result<Envelope> read_envelope(const json::Value& v) {
    // Strict, unlike the other shapes here: an extra member such as "tag" is refused. The member
    // list also supplies the wording of that failure, so its order shows in the message.
    static const json::Fields::Shape shape{
        .record = "struct Envelope",
        .members = {"v", "nonce", "ciphertext"},
        .strict = true,
        .name_allowed = true,
    };
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(v, shape));
    Envelope envelope;
    // The version is only read, not compared with a supported one: {"v":2,...} parses and carries
    // 2 to the caller, which has to decide about it.
    QUORVEL_TRY(json::first_failure({
        fields.required("v", envelope.version),
        fields.required("nonce", envelope.nonce),
        fields.required("ciphertext", envelope.ciphertext),
        fields.finish(),
    }));
    return envelope;
}

Result<DeviceProfile> read_device_profile(const json::Value& v) {
    static const json::Fields::Shape shape{
        "struct DeviceProfile", {"name", "platform", "deviceType", "systemVersion"}, false, true};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(v, shape));
    DeviceProfile profile;
    QUORVEL_TRY(json::first_failure({
        fields.required("name", profile.name),
        fields.required("platform", profile.platform),
        fields.required("deviceType", profile.device_type),
        fields.optional("systemVersion", profile.system_version),
        fields.finish(),
    }));
    return profile;
}

// Uses the general vector reader, which calls the ConnectedDevice overload for the elements. One
// bad element fails the list, so no partial list is returned.
Result<std::vector<ConnectedDevice>> read_device_list(const json::Value& v) {
    std::vector<ConnectedDevice> devices;
    QUORVEL_TRY(read_value(v, "devices", devices));
    return devices;
}

}  // namespace

// Both arms of the conditional must have one type, hence the explicit json::Json(nullptr) beside
// to_json. Keys come out in the order listed here.
std::string serialize_secrets(const Secrets& secrets) {
    return json::dump(json::Json{
        {"cookie", secrets.cookie},
        {"owner", secrets.owner},
        {"email", secrets.email},
        {"key", json::or_null(secrets.key)},
        {"enabled", secrets.enabled},
        {"device", secrets.device},
        {"environment", secrets.environment},
        {"temporary", secrets.temporary ? to_json(*secrets.temporary) : json::Json(nullptr)},
    });
}

// Appends to `out` without clearing it, so a caller can build a larger text around the grant.
void serialize_temporary_grant(const TemporaryGrant& grant, std::string& out) {
    json::append(to_json(grant), out);
}

// Writes version 1 whatever envelope.version holds, so an envelope read with v 2 does not keep its
// number when written again.
std::string serialize_envelope(const Envelope& envelope) {
    return json::dump(json::Json{{"v", 1}, {"nonce", envelope.nonce}, {"ciphertext", envelope.ciphertext}});
}

std::string serialize_device_profile(const DeviceProfile& profile) {
    return json::dump(json::Json{{"name", profile.name},
                                 {"platform", profile.platform},
                                 {"deviceType", profile.device_type},
                                 {"systemVersion", profile.system_version}});
}

void serialize_connected_device(const ConnectedDevice& device, std::string& out) {
    json::append(to_json(device), out);
}

// Starting from array() makes an empty list come out as [] and not as null.
std::string serialize_connected_device_list(const std::vector<ConnectedDevice>& devices) {
    json::Json list = json::Json::array();
    for (const ConnectedDevice& device : devices) list.push_back(to_json(device));
    return json::dump(list);
}

std::string encode_cloud_status_response(const CloudStatus& status) {
    return json::dump(json::Json{
        {"email", json::or_null(status.email)},
        {"enabled", status.enabled},
        {"keyReady", status.key_ready},
        {"state", status.state},
        {"lastError", json::or_null(status.last_error)},
        {"lastSuccess", json::or_null(status.last_success)},
        {"connected", status.connected},
        {"historyDownloading", status.history_downloading},
        {"historyError", json::or_null(status.history_error)},
        {"temporaryExpiresAt", json::or_null(status.temporary_expires_at)},
    });
}

// The local device is a separate member and is written even when `devices` is empty. The finished
// array is moved, as it is not needed afterwards.
std::string encode_device_list_response(const CloudDeviceList& list) {
    json::Json devices = json::Json::array();
    for (const ConnectedDevice& device : list.devices) devices.push_back(to_json(device));
    return json::dump(json::Json{{"devices", std::move(devices)},
                                 {"local", to_json(list.local)},
                                 {"error", json::or_null(list.error)}});
}

// The bytes are viewed as text for the parser. Anything but white space after the object is a
// failure, so the input must hold exactly one record.
Result<Secrets> parse_secrets(ByteView json) {
    return json::parse_with(as_text(json), read_secrets);
}

Result<Envelope> parse_envelope(std::string_view json) {
    return json::parse_with(json, read_envelope);
}

Result<DeviceProfile> parse_device_profile(ByteView json) {
    return json::parse_with(as_text(json), read_device_profile);
}

Result<std::vector<ConnectedDevice>> parse_connected_device_list(std::string_view json) {
    return json::parse_with(json, read_device_list);
}

}  // namespace quorvel
