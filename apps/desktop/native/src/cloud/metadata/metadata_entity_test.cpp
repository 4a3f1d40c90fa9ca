/*
 * Checks the id and clear fields derived from a payload, then feeds open_metadata_entity with
 * entities sealed by the fixture. The refusal test alters one field after sealing and expects the
 * message of the check that catches it, so it also pins the order of the checks. The last test
 * lets unaltered entities through and reads the store's sync state to see what arrived.
 */
#include "cloud/metadata/metadata_entity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/metadata/metadata_test_support.hpp"
#include "quorvel/model/dedup_fingerprint.hpp"

namespace quorvel::desktop::cloud {
namespace {

using testing::fingerprint;
using testing::group_a;
using testing::group_b;
using testing::group_list;
using testing::record;
using MetadataEntityTest = testing::MetadataFixture;

TEST_F(MetadataEntityTest, TheEntityIdIsTheKeyedContentDigestAndTheGroupListIsGroups) {
    auto id = metadata_entity_id(runtime().session.owner, record(), *runtime().session.key);
    ASSERT_TRUE(id);
    // The raw bytes that the fixture's recovery key has to decode to. The expected digest comes
    // from dedup_fingerprint itself, so this checks the key parsing and the arguments passed, not
    // the digest algorithm.
    const std::vector<std::uint8_t> key{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    EXPECT_EQ(*id,
              dedup_fingerprint(key, cloud_constants::environment, runtime().session.owner, fingerprint));
    EXPECT_EQ(id->size(), 64u);
    // An unusable key does no harm here, since the group list's id does not depend on it; the
    // record in the next line needs the key and fails.
    EXPECT_EQ(metadata_entity_id(runtime().session.owner, group_list(), "not a key"), "groups");
    EXPECT_FALSE(metadata_entity_id(runtime().session.owner, record(), "short"));

    // Comparing the text also pins the order of the ids and the presence of an empty reason.
    EXPECT_EQ(compact_json(metadata_clear_fields(group_list())),
              R"({"deleted":false,"favorite":false,"groupIds":[")" + group_a + R"(",")" + group_b +
                  R"("],"reason":""})");
}

// Each case changes one thing of a correctly sealed entity; the first failing check decides.
TEST_F(MetadataEntityTest, RefusesEntitiesWhoseFieldsTheSealDoesNotVouchFor) {
    struct Case {
        const char* what;
        std::function<JsonValue(MetadataEntityTest&)> entity;
        std::string_view error;
    };
    // Returns a function that seals first and changes afterwards, so the envelope still matches
    // the original fields. Payload and change are captured by value, because the parameters are
    // gone by the time the loop runs the function.
    auto changed = [](SharedPayload payload, std::function<void(JsonValue&)> change) {
        return [payload, change](MetadataEntityTest& t) {
            JsonValue entity = t.sealed(payload);
            change(entity);
            return entity;
        };
    };
    // As long as a real digest. One case captures it by reference, so it has to live until the
    // loop has run.
    const std::string another_digest(64, 'e');
    const Case cases[] = {
        {"no entity", changed(record(), [](JsonValue& e) { e.erase("entity"); }),
         metadata_text::missing_entity},
        {"no operation", changed(record(), [](JsonValue& e) { e["operation"] = 7; }),
         metadata_text::missing_operation},
        {"operation not a UUID", changed(record(), [](JsonValue& e) { e["operation"] = "op-1"; }),
         metadata_text::bad_operation},
        {"groups reordered",
         changed(record(),
                 [](JsonValue& e) {
                     // The same ids in another order must fail: groupIds is compared as a
                     // sequence, not as a set. This relies on record() not listing group_b first.
                     e["groupIds"] = JsonValue::array({group_b, group_a});
                 }),
         metadata_text::not_authentic},
        {"favourite flipped", changed(record(), [](JsonValue& e) { e["favorite"] = false; }),
         metadata_text::not_authentic},
        {"deleted as a number", changed(record(), [](JsonValue& e) { e["deleted"] = 0; }),
         metadata_text::not_authentic},
        {"deleted missing", changed(record(), [](JsonValue& e) { e.erase("deleted"); }),
         metadata_text::not_authentic},
        {"group list as a favourite", changed(group_list(), [](JsonValue& e) { e["favorite"] = true; }),
         metadata_text::not_authentic},
        {"group list in another order",
         changed(group_list(),
                 [](JsonValue& e) {
                     // group_list() names group_a first, as the clear fields in the test above
                     // show, so only the order differs here.
                     e["groupIds"] = JsonValue::array({group_b, group_a});
                 }),
         metadata_text::not_authentic},
        // Sealed for one entity and served under another: the entity id is in the associated data.
        {"moved to another entity", changed(record(), [&](JsonValue& e) { e["entity"] = another_digest; }),
         crypto::envelope_text::not_authentic},
        {"no envelope", changed(record(), [](JsonValue& e) { e.erase("envelope"); }),
         crypto::envelope_text::unreadable},
        {"revision as a number", changed(record(), [](JsonValue& e) { e["revision"] = 5; }),
         metadata_text::missing_revision},
        {"revision zero", changed(record(), [](JsonValue& e) { e["revision"] = "0"; }),
         metadata_text::bad_revision},
        {"revision negative", changed(record(), [](JsonValue& e) { e["revision"] = "-4"; }),
         metadata_text::bad_revision},
        {"revision not decimal", changed(record(), [](JsonValue& e) { e["revision"] = "3x"; }),
         metadata_text::bad_number},
        {"revision beyond 64 bits",
         changed(record(), [](JsonValue& e) { e["revision"] = "9223372036854775808"; }),
         metadata_text::bad_number},
    };
    for (const Case& c : cases) {
        JsonValue entity = c.entity(*this);
        // Both flags are true so that an entity wrongly let through would move the cursor, which
        // the check after the loop would notice.
        auto opened = open_metadata_entity(runtime(), desk.state(), entity, true, true);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().message, c.error) << c.what;
    }
    // Nothing of them reached the store.
    EXPECT_EQ(sync_state("metadata-cursor:" + format_account_scope(runtime())), std::nullopt);

    // Sealed while the session still has its key. The entity is otherwise valid, so the missing
    // key alone decides. The key is not put back, which is why this part comes last.
    JsonValue entity = sealed(record());
    runtime().session.key.reset();
    auto keyless = open_metadata_entity(runtime(), desk.state(), entity, true, true);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message, metadata_text::no_key);
}

TEST_F(MetadataEntityTest, AnAuthenticEntityReachesTheStoreAndMovesTheCursorOnlyWhenAsked) {
    const std::string cursor_key = "metadata-cursor:" + format_account_scope(runtime());
    // Accepted without with_cursor: the payload comes back, yet no cursor is stored.
    auto opened = open_metadata_entity(runtime(), desk.state(), sealed(group_list()), false, false);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, group_list());
    EXPECT_EQ(sync_state(cursor_key), std::nullopt);

    JsonValue entity = sealed(record());
    // Added after sealing without spoiling the entity, because the event is not among the fields
    // compared with the payload.
    entity["event"] = JsonValue{{"id", "e1"}};
    // Still without apply, which shows that moving the cursor does not depend on it. The 17
    // expected below is the cursor sealed() writes, as this test sets none itself.
    opened = open_metadata_entity(runtime(), desk.state(), entity, false, true);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, record());
    EXPECT_EQ(sync_state(cursor_key), "17");
    // The event of a kept item is recorded for the backfill.
    auto marker = sync_state("metadata-backfill:" + format_account_scope(runtime()) + ":item:" + fingerprint);
    ASSERT_TRUE(marker);
    // Looks only for the quoted id, so the test does not depend on how the rest of the marker is
    // laid out.
    EXPECT_NE(marker->find("\"e1\""), std::string::npos) << *marker;
}

}  // namespace
}  // namespace quorvel::desktop::cloud
