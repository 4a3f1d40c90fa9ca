/*
 * Translates between the JSON texts of the page and the program's own values, and keeps the table
 * of event subscriptions. Incoming texts pass through the shared helpers at the top, which turn
 * malformed input into an error result before any state changes. `listen` and `unlisten` edit the
 * table, and `delivery_scripts` reads it to build one script call for each matching subscription.
 * The envelope functions build the replies and touch no state.
 */
#include "platform/linux/bridge_wire.hpp"

#include <nlohmann/json.hpp>

#include "quorvel/support/crypto.hpp"

namespace quorvel::linux_desktop {

namespace {

using nlohmann::json;

// JSON numbers the page can hold exactly.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;

// Parsing runs with exceptions turned off, so bad syntax comes back as a discarded value and ends
// in the same error as an array or a bare number. `what` only supplies the subject of that error
// text.
Result<json> parse_object(std::string_view text, std::string_view what) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return fail(std::string(what) + " is not a JSON object");
    return value;
}

Result<std::string> event_name_of(const json& args) {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return fail("invalid args `event`: expected a string");
    std::string name = it->get<std::string>();
    if (!is_valid_event_name(name)) return fail("invalid args `event`: not an event name");
    return name;
}

// Only a JSON integer without a sign or fraction is stored as unsigned, so -1, 1.5 and "1" all
// fail the type test before `get` could convert them. The range test then refuses 0 and anything
// from 9007199254740992 (2^53) up, where a page number may no longer be exact.
Result<std::uint64_t> positive_id(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned())
        return fail(std::string("invalid args `") + key + "`: expected a positive integer");
    auto id = it->get<std::uint64_t>();
    if (id == 0 || id > max_safe_integer)
        return fail(std::string("invalid args `") + key + "`: expected a positive integer");
    return id;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    // The ranges are spelled out in ASCII, so the result does not depend on the locale, and each
    // byte of a multi-byte UTF-8 character is refused.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == ':' || c == '/';
        if (!ok) return false;
    }
    return true;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
    auto message = parse_object(text, "The message");
    if (!message) return std::unexpected(message.error());
    auto command = message->find("command");
    auto args = message->find("args");
    if (command == message->end() || !command->is_string()) return fail("The message names no command");
    if (args == message->end() || !args->is_object()) return fail("The message carries no argument object");
    // The arguments are written out again as compact text, so the receiver parses them itself. The
    // parser has already refused invalid UTF-8, so this `dump` has none to fail on.
    return BridgeMessage{command->get<std::string>(), args->dump()};
}

std::string ok_envelope(std::string_view json_value) {
    // The value is spliced in unparsed: null gives {"ok":null}, and a malformed value would give a
    // malformed reply.
    std::string out = "{\"ok\":";
    out += json_value;
    out += '}';
    return out;
}

std::string bytes_envelope(ByteView bytes) {
    // Base64 needs no escaping inside a JSON string.
    std::string out = "{\"bytes\":\"";
    out += base64_encode(bytes);
    out += "\"}";
    return out;
}

std::string error_envelope(std::string_view text) {
    // Invalid UTF-8 in a system text is replaced rather than refused: the page still gets a text.
    return json{{"error", std::string(text)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::uint64_t> EventSubscriptions::listen(std::string_view arguments_json) {
    auto args = parse_object(arguments_json, "The arguments");
    if (!args) return std::unexpected(args.error());
    auto event = event_name_of(*args);
    if (!event) return std::unexpected(event.error());
    auto handler = positive_id(*args, "handler");
    if (!handler) return std::unexpected(handler.error());
    // The id is taken only after both arguments pass, so a refused call uses none up. `clear` does
    // not reset the counter, so an id from an earlier page cannot match a later subscription.
    std::uint64_t id = next_id_++;
    by_id_.emplace(id, Subscription{std::move(*event), *handler});
    return id;
}

Status EventSubscriptions::unlisten(std::string_view arguments_json) {
    auto args = parse_object(arguments_json, "The arguments");
    if (!args) return std::unexpected(args.error());
    auto event = event_name_of(*args);
    if (!event) return std::unexpected(event.error());
    auto id = positive_id(*args, "eventId");
    if (!id) return std::unexpected(id.error());
    auto it = by_id_.find(*id);
    // Both id and name must match. A mismatch leaves the subscription in place and still reports
    // success.
    if (it != by_id_.end() && it->second.event == *event) by_id_.erase(it);
    return {};
}

Result<std::vector<std::string>> EventSubscriptions::delivery_scripts(std::string_view event,
                                                                      std::string_view payload_json) const {
    // This check comes first because the `parse` below throws on bad input. It also applies when
    // nobody listens; a valid payload then gives an empty list.
    if (!json::accept(payload_json)) return fail("The event payload is not JSON");
    json payload = json::parse(payload_json);
    std::vector<std::string> scripts;
    for (const auto& [id, subscription] : by_id_) {
        if (subscription.event != event) continue;
        json delivered{{"event", subscription.event}, {"id", id}, {"payload", payload}};
        // Both values are JSON texts, so the page's parser sees data and never code of ours.
        scripts.push_back("__QUORVEL_IPC__.deliver(" + std::to_string(subscription.handler) + "," +
                          delivered.dump(-1, ' ', false, json::error_handler_t::replace) + ")");
    }
    return scripts;
}

void EventSubscriptions::clear() {
    by_id_.clear();
}

Result<PageEmit> parse_page_emit(std::string_view arguments_json) {
    auto args = parse_object(arguments_json, "The arguments");
    if (!args) return std::unexpected(args.error());
    auto event = event_name_of(*args);
    if (!event) return std::unexpected(event.error());
    auto payload = args->find("payload");
    // A missing payload and an explicit null both come out as "null", so the result is JSON text
    // either way.
    return PageEmit{std::move(*event), payload == args->end() ? "null" : payload->dump()};
}

}  // namespace quorvel::linux_desktop
