/*
 * Turns image sizes and recognised text into JSON and back, and cuts a title out of recognised
 * text. The to_json overloads build the values; the serialize functions append them to the
 * caller's buffer, and the item writer nests them inside an item. Reading checks the value against
 * a fixed list of keys, fills a local record and hands it back only when each field was read. The
 * read_value overloads wrap the parsers so that the field readers can use them for members of an
 * item.
 */
#include "quorvel/model/image.hpp"

#include "model/json_forms.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel {

json::Json to_json(const ImageInfo& info) {
    return json::Json{{"width", info.width}, {"height", info.height}, {"byteLength", info.byte_length}};
}

json::Json to_json(const OcrText& ocr) {
    return json::Json{{"engineVersion", ocr.engine_version},
                      {"text", ocr.text},
                      {"language", ocr.language},
                      {"recognizedAt", ocr.recognized_at}};
}

std::string ocr_title(std::string_view text) {
    // Collapsing comes before the cut so that runs of white space do not use up the length: 30
    // letters, five spaces and 100 characters become 30 letters, one space and 29 characters.
    std::string words = collapse_white_space(text);
    return std::string(first_code_points(words, ocr_title_length));
}

void serialize_image_info(const ImageInfo& info, std::string& out) {
    json::append(to_json(info), out);
}
void serialize_ocr_text(const OcrText& ocr, std::string& out) {
    json::append(to_json(ocr), out);
}

Result<ImageInfo> parse_image_info(const json::Value& value) {
    static const json::Fields::Shape shape{"ImageInfo", {"width", "height", "byteLength"}};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    ImageInfo info;
    // When several fields are absent, the first one in this list is named in the error.
    QUORVEL_TRY(
        json::first_failure({fields.required("width", info.width), fields.required("height", info.height),
                             fields.required("byteLength", info.byte_length), fields.finish()}));
    return info;
}

Result<OcrText> parse_ocr_text(const json::Value& value) {
    static const json::Fields::Shape shape{"OcrText", {"engineVersion", "text", "language", "recognizedAt"}};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    OcrText ocr;
    // Only engineVersion may be absent; the record then keeps the value it was constructed with.
    QUORVEL_TRY(
        json::first_failure({fields.optional("engineVersion", ocr.engine_version),
                             fields.required("text", ocr.text), fields.required("language", ocr.language),
                             fields.required("recognizedAt", ocr.recognized_at), fields.finish()}));
    return ocr;
}

Status read_value(const json::Value& v, std::string_view, ImageInfo& out) {
    return assign_to(parse_image_info(v), out);
}

Status read_value(const json::Value& v, std::string_view, OcrText& out) {
    return assign_to(parse_ocr_text(v), out);
}

}  // namespace quorvel
