#pragma once
// One entry of the clipboard history, the image data of a fresh capture, and the content record
// that is queued for upload to the user's other devices.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/model/image.hpp"
#include "quorvel/support/bytes.hpp"

namespace quorvel {

// Extra clipboard formats: format name to the format's bytes, ordered by name byte by byte.
using FormatMap = std::map<std::string, Bytes>;

// The image of a fresh capture; lives in memory only until the store has written it.
struct CapturedImage {
    std::string fingerprint;  // 64 lowercase hexadecimal digits
    Bytes png;                // full size
    Bytes thumbnail;
    ImageInfo info;
    friend bool operator==(const CapturedImage&, const CapturedImage&) = default;
};

struct ClipboardItem {
    std::string id;
    std::string text;
    std::string kind;  // "text", "link" or "image"
    std::string source;
    std::string source_id;
    std::string device;
    std::int64_t captured_at = 0;
    std::int64_t created_at = 0;
    bool favorite = false;
    std::string fingerprint;
    std::optional<ImageInfo> image;
    std::vector<std::string> rich_formats;
    std::optional<OcrText> ocr;
    std::optional<std::string> original_text;
    std::optional<std::int64_t> edited_at;
    std::optional<std::int64_t> edit_undo_until;

    // In memory only; never written as JSON, and empty in an item read from JSON or the store.
    std::optional<CapturedImage> captured_image;
    FormatMap formats;

    friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

struct CapturePayload {
    std::uint32_t version = 1;
    bool history_only = false;
    ClipboardItem item;
    std::map<std::string, std::string> formats;  // format name to standard base64 text
    std::optional<std::string> png;              // standard base64 text
    friend bool operator==(const CapturePayload&, const CapturePayload&) = default;
};

// The content identity of a text: SHA-256 over "text/v1", one zero byte and the text's bytes.
std::string text_fingerprint(std::string_view text);

// A link starts with "https://" or "http://" and holds no White_Space character.
bool is_link(std::string_view text);

// A new text or link item: new id, now as both times, the text's fingerprint.
ClipboardItem new_text_item(std::string text, std::string source, std::string source_id, std::string device);

// A new image item captioned with the image's size, carrying the captured image.
ClipboardItem new_image_item(CapturedImage image, std::string source, std::string source_id,
                             std::string device);

// The item with exactly these extra formats and the matching format names.
ClipboardItem with_rich_formats(ClipboardItem item, FormatMap formats);

void serialize_clipboard_item(const ClipboardItem& item, std::string& out);

std::map<std::string, std::string> encode_payload_formats(const FormatMap& formats);
std::string serialize_capture_payload(const CapturePayload& payload);

Result<CapturePayload> parse_capture_payload(std::string_view text);
inline Result<CapturePayload> parse_capture_payload(ByteView bytes) {
    return parse_capture_payload(as_text(bytes));
}
Result<ClipboardItem> parse_clipboard_item(const json::Value& value);

}  // namespace quorvel
