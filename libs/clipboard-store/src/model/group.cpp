/*
 * Turns an entered name into a new Group and moves groups to and from JSON. The naming rules live
 * in validate_group_name alone: parse_group checks only the JSON types, so a group read from text
 * may hold a name that would be refused on entry.
 */
#include "quorvel/model/group.hpp"

#include <array>
#include "model/json_forms.hpp"

#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/unicode.hpp"

namespace quorvel {
namespace {

// Scanning bytes is enough for UTF-8: values below 0x80 occur only as ASCII characters, and C2
// occurs only as a lead byte.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (b == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

constexpr std::array<std::string_view, 4> reserved_names{"全部", "收藏", "图片", "链接"};

}  // namespace

Result<Group> validate_group_name(std::string_view name) {
    // Normalising comes first because it can change both spaces and length: U+3000 becomes a plain
    // space that is then trimmed, and U+337F becomes four characters.
    std::string normalized = to_nfkc(name);
    std::string trimmed(trim_white_space(normalized));
    if (trimmed.empty()) return fail("请输入分组名称", ErrorKind::invalid_input);
    // The length is checked before the characters, so an over-long name gets the length message.
    if (code_point_count(trimmed) > max_group_name_length)
        return fail("分组名称最多 12 个字", ErrorKind::invalid_input);
    if (has_control_character(trimmed))
        return fail("分组名称不能包含换行或控制字符", ErrorKind::invalid_input);
    // Matches the whole normalised name only, so the first entry with spaces around it is refused,
    // but with a digit added it passes.
    for (std::string_view reserved : reserved_names) {
        if (trimmed == reserved) return fail("这个名称已经存在，请换一个", ErrorKind::invalid_input);
    }
    return Group{"group-" + new_uuid_v4(), std::move(trimmed), now_ms()};
}

// Only lowers the case; it neither trims nor normalises.
std::string group_name_key(std::string_view name) {
    return to_lower_full(name);
}

json::Json to_json(const Group& group) {
    return json::Json{{"id", group.id}, {"name", group.name}, {"createdAt", group.created_at}};
}

void serialize_group(const Group& group, std::string& out) {
    json::append(to_json(group), out);
}

Result<Group> parse_group(const json::Value& value) {
    static const json::Fields::Shape shape{"Group", {"id", "name", "createdAt"}};
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, shape));
    Group group;
    QUORVEL_TRY(json::first_failure({fields.required("id", group.id), fields.required("name", group.name),
                                     fields.required("createdAt", group.created_at), fields.finish()}));
    return group;
}

Status read_value(const json::Value& v, std::string_view, Group& out) {
    return assign_to(parse_group(v), out);
}

}  // namespace quorvel
