/*
 * Converts a payload with two variants, a list of groups or the metadata of one record, to and
 * from JSON, and checks its values. Reading finds the tag first, and the tag picks the reader and
 * the member shape. Reading settles only structure and types; version, id form, names and
 * duplicates are left to validate_shared_payload, so a caller has to run that as a separate step
 * after parsing. Writing and key building check no values.
 */
#include "quorvel/model/shared_payload.hpp"

#include <algorithm>
#include <set>
#include "model/json_forms.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kind_key = "kind";
// Also returned as the entity key of a groups payload, so changing it changes both the JSON and
// that key.
constexpr std::string_view groups_tag = "groups";
constexpr std::string_view record_tag = "record";

// "kind" leads both shapes so that the positional form maps element 0 to the tag; in the object
// form it is a known member, which keeps it out of the unknown keys.
const json::Fields::Shape& groups_shape() {
    // A function-local static is built on the first call and lives until the program ends, so the
    // returned reference stays valid.
    static const json::Fields::Shape shape{
        "SharedPayload::Groups", {kind_key, "version", "groups"}, false, true};
    return shape;
}

const json::Fields::Shape& record_shape() {
    // The order of names is the order of the positional form, as in
    // ["record",1,fp,false,[],true,"expired"]. The optional reason stands last so that an array
    // can stop after six elements.
    static const json::Fields::Shape shape{
        "SharedPayload::Record",
        {kind_key, "version", "fingerprint", "favorite", "groupIds", "deleted", "reason"},
        false,
        true};
    return shape;
}

json::Json to_json(const SharedGroups& payload) {
    json::Json groups = json::Json::array();
    for (const Group& group : payload.groups) groups.push_back(quorvel::to_json(group));
    // The order of this initializer is the order of the written members.
    return json::Json{{kind_key, groups_tag}, {"version", payload.version}, {"groups", std::move(groups)}};
}

json::Json to_json(const SharedRecord& payload) {
    json::Json ids = json::Json::array();
    for (const std::string& id : payload.group_ids) ids.push_back(id);
    return json::Json{
        {kind_key, record_tag},         {"version", payload.version}, {"fingerprint", payload.fingerprint},
        {"favorite", payload.favorite}, {"groupIds", std::move(ids)}, {"deleted", payload.deleted},
        {"reason", payload.reason},
    };
}

// The tag's value: the only "kind" member of an object, or the first element of the array form.
// Found before the variant's members are read, so that it may stand anywhere in the object.
Result<const json::Value*> find_tag(const json::Value& value) {
    // The returned pointer leads into `value` and is usable only while that value lives.
    if (const auto* object = value.object()) {
        const json::Value* tag = nullptr;
        // The scan goes on after the first match, so a second tag is refused even when it repeats
        // the same value.
        for (const json::Member& member : *object) {
            if (member.key != kind_key) continue;
            if (tag) return std::unexpected(json::duplicate_field(kind_key));
            tag = &member.value;
        }
        if (!tag) return std::unexpected(json::missing_field(kind_key));
        return tag;
    }
    if (const auto* array = value.array()) {
        if (array->empty()) return std::unexpected(json::missing_field(kind_key));
        return &array->front();
    }
    return std::unexpected(json::invalid_type("SharedPayload", "an object or an array", value));
}

Result<SharedPayload> read_groups(const json::Value& value) {
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, groups_shape()));
    SharedGroups payload;
    // The calls in the braces all run, left to right, before first_failure sees the results. The
    // list order therefore decides which failure is reported: a text with only the tag is refused
    // for its version.
    QUORVEL_TRY(json::first_failure({fields.required("version", payload.version),
                                     fields.required("groups", payload.groups), fields.finish()}));
    return payload;
}

Result<SharedPayload> read_record(const json::Value& value) {
    QUORVEL_TRY_ASSIGN(json::Fields fields, json::Fields::open(value, record_shape()));
    SharedRecord payload;
    // An absent reason leaves the member as SharedRecord initialises it, but a null one is
    // refused. Listing follows the shape's order, so the first missing member is the one named.
    QUORVEL_TRY(json::first_failure(
        {fields.required("version", payload.version), fields.required("fingerprint", payload.fingerprint),
         fields.required("favorite", payload.favorite), fields.required("groupIds", payload.group_ids),
         fields.required("deleted", payload.deleted), fields.optional("reason", payload.reason),
         fields.finish()}));
    return payload;
}

Result<SharedPayload> read_shared_payload(const json::Value& value) {
    QUORVEL_TRY_ASSIGN(const json::Value* tag, find_tag(value));
    const std::string* kind = tag->string();
    if (!kind) return std::unexpected(json::invalid_type(kind_key, "a string", *tag));
    // The match is exact, so "Record" and " record" end as unknown variants. The readers get the
    // whole value, not the tag, because the other members lie beside it.
    if (*kind == groups_tag) return read_groups(value);
    if (*kind == record_tag) return read_record(value);
    return fail("unknown variant `" + *kind + "` of `kind`, expected `groups` or `record`",
                ErrorKind::invalid_input);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Fingerprints accept lower case only, whereas UUID digits may have either case.
bool is_lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_hyphenated_uuid(std::string_view text) {
    // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36 characters, which puts the
    // hyphens at 8, 13, 18 and 23.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

// ASCII-only case folding: the prefix is plain ASCII and no locale may change the answer.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix) {
    // `lower_prefix` has to be in lower case already, since only `text` is folded. The length test
    // keeps the indexing below in range.
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

// The UUID text forms other devices may have written: simple, hyphenated, braced and URN. The
// version and variant bits are not looked at, so ids made elsewhere are not refused for them.
bool is_uuid_text(std::string_view text) {
    // The length alone picks the form: 32 digits, 36 with hyphens, 38 with two braces more, 45
    // with the nine characters of "urn:uuid:" in front. Braces and URN take only the hyphenated
    // form, so 32 digits in braces (34 characters) are refused.
    switch (text.size()) {
        case 32:
            return std::ranges::all_of(text, is_hex_digit);
        case 36:
            return is_hyphenated_uuid(text);
        case 38:
            return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
        case 45:
            return starts_with_ignoring_case(text, "urn:uuid:") && is_hyphenated_uuid(text.substr(9));
        default:
            return false;
    }
}

// A group id: a UUID text, optionally after one "group-" (exact case).
bool is_group_id(std::string_view id) {
    constexpr std::string_view prefix = "group-";
    if (id.starts_with(prefix)) id.remove_prefix(prefix.size());
    return is_uuid_text(id);
}

// Having a single accepted spelling matters because shared_entity_key uses the fingerprint as it
// stands.
bool is_fingerprint(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, is_lower_hex_digit);
}

Status validate(const SharedGroups& payload) {
    // Checked before the loop, so an oversized list costs no work per group.
    if (payload.version != 1 || payload.groups.size() > max_shared_groups)
        return fail("不支持的分组数据", ErrorKind::invalid_input);
    // The ids are views into the payload, which outlives the set; the name keys are computed and
    // so are stored as strings. Ids compare as written: one UUID with and without "group-" counts
    // as two ids.
    std::set<std::string_view> ids;
    std::set<std::string> name_keys;
    for (const Group& group : payload.groups) {
        if (!is_group_id(group.id)) return fail("无效的分组标识", ErrorKind::invalid_input);
        // A refused name returns with validate_group_name's own message, before the uniqueness
        // checks run.
        QUORVEL_TRY_ASSIGN(Group checked, validate_group_name(group.name));
        // A name that normalisation or trimming would change was not made by validate_group_name.
        if (checked.name != group.name) return fail("无效或重复的分组", ErrorKind::invalid_input);
        if (!ids.insert(group.id).second) return fail("无效或重复的分组", ErrorKind::invalid_input);
        if (!name_keys.insert(group_name_key(group.name)).second)
            return fail("无效或重复的分组", ErrorKind::invalid_input);
    }
    return {};
}

Status validate(const SharedRecord& payload) {
    // The reason is not compared with the deleted flag: "expired" on a record that is not deleted
    // passes.
    bool known_reason = payload.reason.empty() || payload.reason == "explicit" || payload.reason == "expired";
    if (payload.version != 1 || !is_fingerprint(payload.fingerprint) ||
        payload.group_ids.size() > max_shared_groups || !known_reason) {
        return fail("无效的记录元数据", ErrorKind::invalid_input);
    }
    std::set<std::string_view> ids;
    for (const std::string& id : payload.group_ids) {
        // Form comes before uniqueness for each id, in list order: {a, a, bad} fails as a
        // duplicate, {a, bad, a} as malformed.
        if (!is_group_id(id)) return fail("无效的分组标识", ErrorKind::invalid_input);
        if (!ids.insert(id).second) return fail("重复的分组标识", ErrorKind::invalid_input);
    }
    return {};
}

}  // namespace

// Text is appended and `out` is not cleared, so a caller can build a longer line around the
// payload.
void serialize_shared_payload(const SharedPayload& payload, std::string& out) {
    std::visit([&out](const auto& alternative) { json::append(to_json(alternative), out); }, payload);
}

std::string serialize_shared_payload(const SharedPayload& payload) {
    std::string out;
    serialize_shared_payload(payload, out);
    return out;
}

Result<SharedPayload> parse_shared_payload(std::string_view text) {
    return json::parse_with(text, read_shared_payload);
}

Status validate_shared_payload(const SharedPayload& payload) {
    return std::visit([](const auto& alternative) { return validate(alternative); }, payload);
}

// Groups payloads all share one key, while a record's key depends on its fingerprint. The "item:"
// prefix keeps a record from ever taking the groups key. The fingerprint is not checked here.
std::string shared_entity_key(const SharedPayload& payload) {
    if (const auto* record = std::get_if<SharedRecord>(&payload)) return "item:" + record->fingerprint;
    return std::string(groups_tag);
}

}  // namespace quorvel
