/*
 * Converts between JSON text and values for the cloud client and turns a service reply into either
 * a value or one error text. Malformed text ends as an empty optional or a failed Result, not as
 * an exception. A reply is judged in a fixed order: a failed read, then the size, then the status,
 * which decides whether the parsed body is the result or only a source for the error text. The
 * functions share no state.
 */
#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

std::string compact_json(const JsonValue& value) {
    return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

std::optional<JsonValue> parse_json(std::string_view text) {
    // With exceptions off the parser marks bad text as a discarded value, which differs from a
    // valid JSON null.
    JsonValue value = JsonValue::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Result<JsonValue> read_json_text(std::string_view text) {
    try {
        return JsonValue::parse(text);
    } catch (const JsonValue::exception& error) {
        return fail(error.what(), ErrorKind::invalid_input);
    }
}

const std::string* string_member(const JsonValue& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return nullptr;
    // The pointer leads into `value` itself, so it holds only while that object lives and is not
    // changed.
    return found->get_ptr<const std::string*>();
}

Result<JsonValue> read_cloud_json(const HttpReply& reply, std::size_t cap) {
    if (reply.body_error) return fail(*reply.body_error);
    if (reply.body.size() > cap) return fail(std::string(reply_text::too_large));
    std::optional<JsonValue> value = parse_json(reply.body);
    if (reply.status >= 200 && reply.status <= 299) {
        if (!value) return fail(std::string(reply_text::invalid));
        return std::move(*value);
    }
    // A body that is no JSON counts as null; codes and messages are compared whole.
    const std::string* code = value ? string_member(*value, "code") : nullptr;
    const std::string* message = value ? string_member(*value, "message") : nullptr;
    // Codes are tested before messages, so a reply carrying both a known code and a quota message
    // gets the code's text.
    if (code && *code == "TOO_MANY_ATTEMPTS") return fail(std::string(reply_text::too_many_attempts));
    if (code && (*code == "INVALID_OTP" || *code == "OTP_EXPIRED" || *code == "INVALID_VERIFICATION_CODE"))
        return fail(std::string(reply_text::bad_code));
    if (message && (*message == "Project cloud quota reached" || *message == "Cloud quota reached"))
        return fail(std::string(reply_text::quota));
    return fail(std::string(reply_text::request_failed_head) + std::to_string(reply.status) +
                std::string(reply_text::request_failed_tail));
}

std::string rpc_body(std::string_view action, const JsonValue& data) {
    JsonValue body = JsonValue::object();
    body["p_action"] = std::string(action);
    body["p_data"] = data;
    return compact_json(body);
}

}  // namespace quorvel::desktop::cloud
