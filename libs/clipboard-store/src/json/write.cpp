#include "json/write.hpp"

#include "quorvel/json/text.hpp"

namespace quorvel::json {

void append(const Json& value, std::string& out) {
    out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
    return dump(Json(std::string(text)));
}

}  // namespace quorvel::json
