#pragma once
// The JSON forms of the records inside the library: writers that build the JSON library's values,
// and readers of one record as a member of another. Kept out of the public headers, which offer
// serialize_* and parse_* instead, so that the JSON library stays inside these sources.
#include <string_view>

#include "json/write.hpp"
#include "quorvel/json/read.hpp"
#include "quorvel/model/group.hpp"
#include "quorvel/model/image.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/model/settings.hpp"

namespace quorvel {

json::Json to_json(const ImageInfo& info);
json::Json to_json(const OcrText& ocr);
json::Json to_json(const ClipboardItem& item);
json::Json to_json(const Group& group);
json::Json to_json(const Settings& settings);
// The two-element array [capturedAt, id].
json::Json to_json(const HistoryCursor& cursor);

// Found by the member readers of json/read.hpp through argument-dependent lookup.
Status read_value(const json::Value& v, std::string_view key, ImageInfo& out);
Status read_value(const json::Value& v, std::string_view key, OcrText& out);
Status read_value(const json::Value& v, std::string_view key, Group& out);
Status read_value(const json::Value& v, std::string_view key, HistoryCursor& out);

}  // namespace quorvel
