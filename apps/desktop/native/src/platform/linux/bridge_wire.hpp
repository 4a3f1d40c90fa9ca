#pragma once
// The shell's side of the wire between the page and the program (apps/desktop/web/README.md):
// one message per command, {"command": name, "args": object}, answered with {"ok": value},
// {"bytes": base64 text} for a binary answer, or {"error": text}, and the event
// subscriptions of the page with the calls that deliver an event to them. No desktop header: the
// web view hands the texts in and runs the scripts that come out.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::linux_desktop {

struct BridgeMessage {
    std::string command;
    std::string arguments;  // the JSON object, compact
};

// Reads one message of the page. Anything but a JSON object with a string "command" and an
// object "args" is refused with a text that says so.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply texts. `json_value` must be one JSON value (the core's answers are). A binary answer
// goes as standard base64 text: the web view's reply carries strings intact but turns an
// ArrayBuffer or typed array into an empty object, so the page's end decodes it back.
std::string ok_envelope(std::string_view json_value);
std::string bytes_envelope(ByteView bytes);
std::string error_envelope(std::string_view text);

// The subscriptions of the page currently loaded. A new page starts with none (the old page's
// handler ids mean nothing to it), so the web view clears them on every load.
class EventSubscriptions {
  public:
    // "plugin:event|listen" with {"event", "target", "handler"}: the event id chosen for it.
    Result<std::uint64_t> listen(std::string_view arguments_json);
    // "plugin:event|unlisten" with {"event", "eventId"}; an unknown id is no failure (the page
    // may unsubscribe after a reload dropped it).
    Status unlisten(std::string_view arguments_json);
    // The scripts that hand one event to each of its subscriptions, in the order they were made.
    // Fails when `payload_json` is not one JSON value, so nothing but data reaches the page.
    Result<std::vector<std::string>> delivery_scripts(std::string_view event,
                                                      std::string_view payload_json) const;
    void clear();
    std::size_t size() const { return by_id_.size(); }

  private:
    struct Subscription {
        std::string event;
        std::uint64_t handler = 0;
    };
    std::map<std::uint64_t, Subscription> by_id_;  // event id → subscription; ids grow, so in order
    std::uint64_t next_id_ = 1;
};

// "plugin:event|emit" and "plugin:event|emit_to" from the page: the event name and payload they
// carry ({"event", "payload"}, emit_to also a "target").
struct PageEmit {
    std::string event;
    std::string payload_json;
};
Result<PageEmit> parse_page_emit(std::string_view arguments_json);

// Event names the page may use: 1 to 128 letters, digits and "-", "_", ":", "/".
bool is_valid_event_name(std::string_view name);

}  // namespace quorvel::linux_desktop
