/*
 * Supplies the default settings and converts settings, history cursors and history queries between
 * JSON and records. Settings can be read from text or from a parsed value, and both ways end in
 * the same field checks. A cursor is a two-element array, not an object, and its reader is what
 * the query parser relies on for the "before" member.
 */
#include "quorvel/model/settings.hpp"

#include "model/json_forms.hpp"

namespace quorvel {

Settings default_settings() {
    return Settings{};
}
std::string default_shortcut() {
    return "Ctrl+Shift+V";
}
std::string default_filter() {
    return "all";
}

json::Json to_json(const Settings& settings) {
    return json::Json{{"autoReceiveClipboard", settings.auto_receive_clipboard},
                      {"paused", settings.paused},
                      {"excludedApps", settings.excluded_apps},
                      {"shortcut", settings.shortcut},
                      {"retentionDays", settings.retention_days}};
}

void serialize_settings(const Settings& settings, std::string& out) {
    json::append(to_json(settings), out);
}

std::string serialize_settings(const Settings& settings) {
    return json::dump(to_json(settings));
}

Result<Settings> parse_settings(const json::Value& value) {
    static const json::Fields::Shape shape{
        "Settings", {"autoReceiveClipboard", "paused", "excludedApps", "shortcut", "retentionDays"}};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    // Starting from the defaults gives each optional field its value when the key is absent: a
    // text with only paused and excludedApps still yields the default shortcut and retention.
    Settings settings = default_settings();
    QUORVEL_TRY(json::first_failure({
        fields.optional("autoReceiveClipboard", settings.auto_receive_clipboard),
        fields.required("paused", settings.paused),
        fields.required("excludedApps", settings.excluded_apps),
        fields.optional("shortcut", settings.shortcut),
        fields.optional("retentionDays", settings.retention_days),
        fields.finish(),
    }));
    return settings;
}

// Handles the text itself and leaves the field rules to the overload above, so the two cannot
// drift apart.
Result<Settings> parse_settings(std::string_view text) {
    return json::parse_with(text, [](const json::Value& v) { return parse_settings(v); });
}

json::Json to_json(const HistoryCursor& cursor) {
    // The reader below takes these by position, so the time has to stay first and the id second.
    return json::Json::array({cursor.captured_at, cursor.id});
}

Status read_value(const json::Value& v, std::string_view key, HistoryCursor& out) {
    const auto* arr = v.array();
    if (!arr) return std::unexpected(json::invalid_type(key, "an array of a time and an id", v));
    // Exactly two elements are accepted; a longer array is refused, not cut short.
    if (arr->size() != 2) return std::unexpected(json::invalid_length(key, arr->size(), "2 elements"));
    HistoryCursor cursor;
    // Both elements are read under the key of the whole cursor, so an error names the member the
    // caller knows, such as "before".
    QUORVEL_TRY(json::first_failure(
        {json::read_value((*arr)[0], key, cursor.captured_at), json::read_value((*arr)[1], key, cursor.id)}));
    // The result is stored only after both parts were read, so a failure leaves out as it was.
    out = std::move(cursor);
    return {};
}

Result<HistoryQuery> parse_history_query(const json::Value& value) {
    static const json::Fields::Shape shape{"HistoryQuery",
                                           {"text", "filter", "source", "device", "before", "limit"}};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    HistoryQuery query;
    // Nothing is required, so an empty object gives a query with its initial values.
    QUORVEL_TRY(json::first_failure({
        fields.optional("text", query.text),
        fields.optional("filter", query.filter),
        fields.optional("source", query.source),
        fields.optional("device", query.device),
        fields.optional("before", query.before),
        fields.optional("limit", query.limit),
        fields.finish(),
    }));
    return query;
}

}  // namespace quorvel
