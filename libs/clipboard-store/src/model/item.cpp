/*
 * Creates clipboard items from captured text or images, and writes and reads items and capture
 * payloads as JSON. An image item starts as a text item holding a caption, then has its kind,
 * fingerprint and image replaced. Items keep captured image data and format contents in memory
 * only; their JSON carries just the image's size and the format names. A payload wraps an item and
 * carries the encoded formats and the png text beside it. Item reading ignores unknown keys, while
 * payload reading refuses them at its top level.
 */
#include "quorvel/model/item.hpp"

#include "model/json_forms.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel {

std::string text_fingerprint(std::string_view text) {
    // These eight bytes, the closing zero included, are hashed ahead of the text, so the result
    // differs from a plain SHA-256 of the same text. Changing them changes the fingerprint of
    // every text, and equal texts would no longer match fingerprints made before.
    static constexpr std::uint8_t domain[] = {'t', 'e', 'x', 't', '/', 'v', '1', 0};
    return to_hex(sha256({ByteView(domain), as_bytes(text)}));
}

bool is_link(std::string_view text) {
    bool scheme = text.starts_with("https://") || text.starts_with("http://");
    return scheme && !contains_white_space(text);
}

ClipboardItem new_text_item(std::string text, std::string source, std::string source_id, std::string device) {
    // The clock is read once so that captured_at and created_at are equal in a new item.
    std::int64_t now = now_ms();
    ClipboardItem item;
    item.id = new_uuid_v4();
    // The kind and the fingerprint are taken from text before it is moved into the item below;
    // after the move its content can no longer be relied on.
    item.kind = is_link(text) ? "link" : "text";
    item.fingerprint = text_fingerprint(text);
    item.text = std::move(text);
    item.source = std::move(source);
    item.source_id = std::move(source_id);
    item.device = std::move(device);
    item.captured_at = now;
    item.created_at = now;
    return item;
}

ClipboardItem new_image_item(CapturedImage image, std::string source, std::string source_id,
                             std::string device) {
    std::string caption =
        "图片 · " + std::to_string(image.info.width) + " × " + std::to_string(image.info.height);
    // Reusing the text path supplies the id, the times and the source fields. It also sets a kind
    // and a fingerprint derived from the caption, which is why both are overwritten next.
    ClipboardItem item =
        new_text_item(std::move(caption), std::move(source), std::move(source_id), std::move(device));
    item.kind = "image";
    item.fingerprint = image.fingerprint;
    item.image = image.info;
    // The image is moved last because the two lines above still copy from it.
    item.captured_image = std::move(image);
    return item;
}

ClipboardItem with_rich_formats(ClipboardItem item, FormatMap formats) {
    // Earlier names are dropped first, so the list always mirrors the new map, and an empty map
    // empties both. The names are collected before the map is moved away.
    item.rich_formats.clear();
    for (const auto& [name, data] : formats) item.rich_formats.push_back(name);
    item.formats = std::move(formats);
    return item;
}

// Every key is written each time, with null for an absent optional value. The captured image and
// the format contents are left out, so an item read back from this JSON lacks them.
json::Json to_json(const ClipboardItem& item) {
    json::Json rich = json::Json::array();
    for (const auto& name : item.rich_formats) rich.push_back(name);
    return json::Json{
        {"id", item.id},
        {"text", item.text},
        {"kind", item.kind},
        {"source", item.source},
        {"sourceId", item.source_id},
        {"device", item.device},
        {"capturedAt", item.captured_at},
        {"createdAt", item.created_at},
        {"favorite", item.favorite},
        {"fingerprint", item.fingerprint},
        {"image", item.image ? to_json(*item.image) : json::Json(nullptr)},
        {"richFormats", std::move(rich)},
        {"ocr", item.ocr ? to_json(*item.ocr) : json::Json(nullptr)},
        {"originalText", json::or_null(item.original_text)},
        {"editedAt", json::or_null(item.edited_at)},
        {"editUndoUntil", json::or_null(item.edit_undo_until)},
    };
}

void serialize_clipboard_item(const ClipboardItem& item, std::string& out) {
    json::append(to_json(item), out);
}

std::map<std::string, std::string> encode_payload_formats(const FormatMap& formats) {
    std::map<std::string, std::string> out;
    for (const auto& [name, data] : formats) out.emplace(name, base64_encode(data));
    return out;
}

std::string serialize_capture_payload(const CapturePayload& payload) {
    json::Json object{{"version", payload.version}};
    // Members appear in the output in the order they are added here. The flag is written only when
    // true, and the reader leaves its initial value in place when the key is absent.
    if (payload.history_only) object["historyOnly"] = true;
    object["item"] = to_json(payload.item);
    json::Json formats = json::Json::object();
    for (const auto& [name, text] : payload.formats) formats[name] = text;
    object["formats"] = std::move(formats);
    object["png"] = json::or_null(payload.png);
    return json::dump(object);
}

Result<ClipboardItem> parse_clipboard_item(const json::Value& value) {
    // The array form takes values by position in this key order, so moving a key changes what
    // existing arrays mean. Ten elements are enough, since the keys from image onwards are
    // optional.
    static const json::Fields::Shape shape{
        "ClipboardItem",
        {"id", "text", "kind", "source", "sourceId", "device", "capturedAt", "createdAt", "favorite",
         "fingerprint", "image", "richFormats", "ocr", "originalText", "editedAt", "editUndoUntil"},
        /*strict=*/false,
        /*array_form=*/true};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    ClipboardItem item;
    // Each reader in the braces runs, from left to right, even when an earlier one fails. The
    // record may then be half filled, but it is local and is dropped with the error.
    QUORVEL_TRY(json::first_failure({
        fields.required("id", item.id),
        fields.required("text", item.text),
        fields.required("kind", item.kind),
        fields.required("source", item.source),
        fields.required("sourceId", item.source_id),
        fields.required("device", item.device),
        fields.required("capturedAt", item.captured_at),
        fields.required("createdAt", item.created_at),
        fields.required("favorite", item.favorite),
        fields.required("fingerprint", item.fingerprint),
        fields.optional("image", item.image),
        fields.optional("richFormats", item.rich_formats),
        fields.optional("ocr", item.ocr),
        fields.optional("originalText", item.original_text),
        fields.optional("editedAt", item.edited_at),
        fields.optional("editUndoUntil", item.edit_undo_until),
        fields.finish(),
    }));
    return item;
}

// Found by the field readers through argument-dependent lookup, hence not in the unnamed namespace.
static Status read_value(const json::Value& v, std::string_view, ClipboardItem& out) {
    return assign_to(parse_clipboard_item(v), out);
}

namespace {

// Absence is reported through the flag, not as an error, so that the caller can let the other
// checks speak first.
Status read_formats(const json::Fields& fields, std::map<std::string, std::string>& out, bool& missing) {
    const json::Value* v = fields.find("formats");
    missing = v == nullptr;
    if (!v) return {};
    return json::read_string_map(*v, "formats", out);
}

}  // namespace

Result<CapturePayload> parse_capture_payload(std::string_view text) {
    // Strict applies to this level only: an unknown key beside "item" fails, one inside the item
    // is ignored.
    static const json::Fields::Shape shape{"CapturePayload",
                                           {"version", "historyOnly", "item", "formats", "png"},
                                           /*strict=*/true,
                                           /*array_form=*/true};
    return json::parse_with(text, [](const json::Value& value) -> Result<CapturePayload> {
        QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
        CapturePayload payload;
        bool formats_missing = false;
        QUORVEL_TRY(json::first_failure({
            fields.required("version", payload.version),
            fields.optional("historyOnly", payload.history_only),
            fields.required("item", payload.item),
            read_formats(fields, payload.formats, formats_missing),
            fields.optional("png", payload.png),
        }));
        // "formats" is the last required member; it is read by hand because a repeated name in it
        // replaces the earlier one instead of failing.
        QUORVEL_TRY(fields.finish());
        // With both version and formats absent, the list above has already failed on version, so
        // this error appears only when nothing else is wrong.
        if (formats_missing) return std::unexpected(json::missing_field("formats"));
        return payload;
    });
}

}  // namespace quorvel
