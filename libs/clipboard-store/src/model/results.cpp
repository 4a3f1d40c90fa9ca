/*
 * Builds the JSON text of the replies about history pages, runtime status, source and device
 * counts, and the clear token. Items and cursors go through the writers shared with the rest of
 * the model, so an item looks the same in a page as on its own. The two count types have private
 * writers here, used both for a single count and for lists.
 */
#include "quorvel/model/results.hpp"

#include "model/json_forms.hpp"

namespace quorvel {
namespace {

json::Json to_json(const SourceCount& c) {
    return json::Json{{"id", c.id}, {"name", c.name}, {"count", c.count}};
}

json::Json to_json(const DeviceCount& c) {
    return json::Json{{"name", c.name}, {"count", c.count}, {"isLocal", c.is_local}};
}

// The two overloads above must stay ahead of this template. They live in the unnamed namespace,
// which argument-dependent lookup does not search for types of the enclosing namespace, so they
// have to be visible here.
template <class T>
std::string encode_list(const std::vector<T>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json::Json array = json::Json::array();
    for (const T& element : list) array.push_back(to_json(element));
    return json::dump(array);
}

}  // namespace

std::string encode_page_response(const HistoryPage& page) {
    json::Json items = json::Json::array();
    for (const ClipboardItem& item : page.items) items.push_back(to_json(item));
    // nextCursor is always present: a two-element array when the page has a cursor, null
    // otherwise.
    return json::dump(
        json::Json{{"items", std::move(items)},
                   {"nextCursor", page.next_cursor ? to_json(*page.next_cursor) : json::Json(nullptr)},
                   {"total", page.total}});
}

std::string encode_runtime_status_response(const RuntimeStatus& status) {
    return json::dump(json::Json{{"paused", status.paused},
                                 {"device", status.device},
                                 {"platform", status.platform},
                                 {"captureState", status.capture_state},
                                 {"lastError", json::or_null(status.last_error)},
                                 {"shortcut", status.shortcut},
                                 {"storageProtection", status.storage_protection}});
}

void serialize_source_count(const SourceCount& count, std::string& out) {
    json::append(to_json(count), out);
}
void serialize_device_count(const DeviceCount& count, std::string& out) {
    json::append(to_json(count), out);
}
std::string encode_source_counts(const std::vector<SourceCount>& counts) {
    return encode_list(counts);
}
std::string encode_device_counts(const std::vector<DeviceCount>& counts) {
    return encode_list(counts);
}

std::string encode_clear_token_response(const ClearUndoToken& token) {
    return json::dump(
        json::Json{{"token", token.token}, {"count", token.count}, {"expiresAt", token.expires_at}});
}

}  // namespace quorvel
