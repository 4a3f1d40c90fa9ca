#include "cloud/metadata/metadata_entity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/model/dedup_fingerprint.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;

const std::string operation = "0b6f1c2e-4d5a-4e8f-9a1b-2c3d4e5f6a7b";
const std::string fingerprint(64, 'c');
const std::string group_a = "group-11111111-2222-4333-8444-555555555555";
const std::string group_b = "group-66666666-7777-4888-8999-aaaaaaaaaaaa";

SharedPayload record() {
    return SharedRecord{1, fingerprint, true, {group_a, group_b}, false, ""};
}

SharedPayload group_list() {
    return SharedGroups{1, {Group{group_a, "工作", 1}, Group{group_b, "家", 2}}};
}

// The program with an enabled session whose worker does nothing, so each test drives the calls.
class MetadataEntityTest : public ::testing::Test {
  public:
    void SetUp() override {
        std::filesystem::create_directories(desk.data_folder());
        Secrets session = testing::enabled_session();
        session.environment = std::string(cloud_constants::environment);
        session.device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        SyncSteps idle;
        idle.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
        idle.sync_pass = idle.refresh_devices;
        options.cloud_sync_steps = std::make_shared<const SyncSteps>(idle);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
        hold.emplace(*desk.app().cloud_state()->runtime.lock());
    }
    void TearDown() override { hold.reset(); }

    CloudRuntime& runtime() { return **hold; }

    // The entity as the service answers it for a payload sealed under this account.
    JsonValue sealed(const SharedPayload& payload, const std::string& entity_id) {
        std::string envelope =
            *crypto::seal_envelope(*runtime().session.key, as_bytes(serialize_shared_payload(payload)),
                                   as_bytes(metadata_associated_data(runtime(), entity_id, operation)));
        JsonValue entity = metadata_clear_fields(payload);
        entity["entity"] = entity_id;
        entity["operation"] = operation;
        entity["envelope"] = *parse_json(envelope);
        entity["revision"] = "3";
        entity["cursor"] = "17";
        entity["device"] = "9c8b7a6f-0000-4000-8000-000000000002";
        return entity;
    }
    JsonValue sealed(const SharedPayload& payload) {
        return sealed(payload, *metadata_entity_id(runtime().session.owner, payload, *runtime().session.key));
    }

    std::optional<std::string> sync_state(const std::string& key) {
        auto app = desk.state().runtime->lock();
        return *(*app)->store.use([&](HistoryStore& s) { return get_sync_state(s, key); });
    }

    Desktop desk;
    std::optional<Guarded<CloudRuntime>::Guard> hold;
};

TEST_F(MetadataEntityTest, TheEntityIdIsTheKeyedContentDigestAndTheGroupListIsGroups) {
    auto id = metadata_entity_id(runtime().session.owner, record(), *runtime().session.key);
    ASSERT_TRUE(id);
    const std::vector<std::uint8_t> key{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    EXPECT_EQ(*id,
              dedup_fingerprint(key, cloud_constants::environment, runtime().session.owner, fingerprint));
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(metadata_entity_id(runtime().session.owner, group_list(), "not a key"), "groups");
    EXPECT_FALSE(metadata_entity_id(runtime().session.owner, record(), "short"));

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
    auto changed = [](SharedPayload payload, std::function<void(JsonValue&)> change) {
        return [payload, change](MetadataEntityTest& t) {
            JsonValue entity = t.sealed(payload);
            change(entity);
            return entity;
        };
    };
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
        auto opened = open_metadata_entity(runtime(), desk.state(), entity, true, true);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().message, c.error) << c.what;
    }
    // Nothing of them reached the store.
    EXPECT_EQ(sync_state("metadata-cursor:" + format_account_scope(runtime())), std::nullopt);

    JsonValue entity = sealed(record());
    runtime().session.key.reset();
    auto keyless = open_metadata_entity(runtime(), desk.state(), entity, true, true);
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message, metadata_text::no_key);
}

TEST_F(MetadataEntityTest, AnAuthenticEntityReachesTheStoreAndMovesTheCursorOnlyWhenAsked) {
    const std::string cursor_key = "metadata-cursor:" + format_account_scope(runtime());
    auto opened = open_metadata_entity(runtime(), desk.state(), sealed(group_list()), false, false);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, group_list());
    EXPECT_EQ(sync_state(cursor_key), std::nullopt);

    JsonValue entity = sealed(record());
    entity["event"] = JsonValue{{"id", "e1"}};
    opened = open_metadata_entity(runtime(), desk.state(), entity, false, true);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, record());
    EXPECT_EQ(sync_state(cursor_key), "17");
    // The event of a kept item is recorded for the backfill.
    auto marker = sync_state("metadata-backfill:" + format_account_scope(runtime()) + ":item:" + fingerprint);
    ASSERT_TRUE(marker);
    EXPECT_NE(marker->find("\"e1\""), std::string::npos) << *marker;
}

}  // namespace
}  // namespace quorvel::desktop::cloud
