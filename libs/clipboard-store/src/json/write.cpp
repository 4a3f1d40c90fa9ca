/*
 * Writes compact JSON text, from records built as Json and from parsed Value trees. Strings and
 * doubles of both go through the library's dump, so their escapes and number forms agree.
 * append_value walks the tree itself, because a Json object would not keep repeated keys.
 */
#include "json/write.hpp"

#include "quorvel/json/text.hpp"
#include "quorvel/json/value.hpp"

namespace quorvel::json {

void append(const Json& value, std::string& out) {
    // An indent of -1 gives the one-line form.
    out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_value(const Value& value, std::string& out) {
    struct Writer {
        std::string& out;
        void operator()(std::nullptr_t) const { out += "null"; }
        void operator()(bool b) const { out += b ? "true" : "false"; }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(std::uint64_t u) const { out += std::to_string(u); }
        // Through Json, 1.0 is written as `1.0` and so reads back as floating point;
        // std::to_string would give 1.000000.
        void operator()(double d) const { append(Json(d), out); }
        void operator()(const std::string& s) const { append(Json(s), out); }
        void operator()(const Value::Array& array) const {
            out += '[';
            for (std::size_t i = 0; i < array.size(); ++i) {
                if (i) out += ',';
                append_value(array[i], out);
            }
            out += ']';
        }
        void operator()(const Value::Object& object) const {
            out += '{';
            for (std::size_t i = 0; i < object.size(); ++i) {
                if (i) out += ',';
                append(Json(object[i].key), out);
                out += ':';
                append_value(object[i].value, out);
            }
            out += '}';
        }
    };
    std::visit(Writer{out}, value.data);
}

std::string quote(std::string_view text) {
    return dump(Json(std::string(text)));
}

}  // namespace quorvel::json
