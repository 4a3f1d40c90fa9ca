/*
 * Sets up a running program with a known session and makes metadata entities shaped like the
 * service's answers. SetUp writes the session, starts the program with sync steps that do nothing
 * and then takes the CloudRuntime guard, which runtime() and sealed() depend on. Sealing uses the
 * same id, associated data and envelope functions as the program, so the entities open with the
 * session's key. The guard stays held until TearDown, while store access takes the app runtime
 * lock on its own.
 */
#pragma once
// The program with an enabled session whose worker does nothing, for the tests of the metadata
// stage's parts that need no service: entities sealed as another device of the account would.
#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/metadata/metadata_entity.hpp"
#include "cloud/session_file.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud::testing {

using desktop::testing::Desktop;

inline const std::string operation = "0b6f1c2e-4d5a-4e8f-9a1b-2c3d4e5f6a7b";
inline const std::string fingerprint(64, 'c');
inline const std::string group_a = "group-11111111-2222-4333-8444-555555555555";
inline const std::string group_b = "group-66666666-7777-4888-8999-aaaaaaaaaaaa";

// Names the same two groups that group_list() defines, so the two payloads fit together in one
// store.
inline SharedPayload record() {
    return SharedRecord{1, fingerprint, true, {group_a, group_b}, false, ""};
}

inline SharedPayload group_list() {
    return SharedGroups{1, {Group{group_a, "工作", 1}, Group{group_b, "家", 2}}};
}

// The program with an enabled session whose worker does nothing, so each test drives the calls.
class MetadataFixture : public ::testing::Test {
  public:
    void SetUp() override {
        std::filesystem::create_directories(desk.data_folder());
        Secrets session = enabled_session();
        session.environment = std::string(cloud_constants::environment);
        session.device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
        // The session has to be on disk before the start below, as the program takes it from this
        // file.
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        SyncSteps idle;
        idle.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
        idle.sync_pass = idle.refresh_devices;
        options.cloud_sync_steps = std::make_shared<const SyncSteps>(idle);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
        // Taken last: a failed assertion above returns from SetUp early and leaves hold empty, in
        // which case runtime() must not be called.
        hold.emplace(*desk.app().cloud_state()->runtime.lock());
    }
    void TearDown() override { hold.reset(); }

    CloudRuntime& runtime() { return **hold; }

    // The entity as the service answers it for a payload sealed under this account.
    JsonValue sealed(const SharedPayload& payload, const std::string& entity_id,
                     const std::string& op = operation) {
        // Entity id and operation go into the associated data and again into the clear fields
        // below. The two must agree, or the envelope cannot be opened from the entity.
        std::string envelope =
            *crypto::seal_envelope(*runtime().session.key, as_bytes(serialize_shared_payload(payload)),
                                   as_bytes(metadata_associated_data(runtime(), entity_id, op)));
        JsonValue entity = metadata_clear_fields(payload);
        entity["entity"] = entity_id;
        entity["operation"] = op;
        entity["envelope"] = *parse_json(envelope);
        // Revision and cursor are fixed text; a test that needs an order, such as a page of
        // entities, overwrites the cursor afterwards.
        entity["revision"] = "3";
        entity["cursor"] = "17";
        // Differs from the device of the session, so the entity reads as one made elsewhere.
        entity["device"] = "9c8b7a6f-0000-4000-8000-000000000002";
        return entity;
    }
    JsonValue sealed(const SharedPayload& payload) {
        return sealed(payload, *metadata_entity_id(runtime().session.owner, payload, *runtime().session.key));
    }

    std::optional<std::string> sync_state(const std::string& key) {
        // Takes the app runtime lock for this one read, so a test must not call it while holding
        // that lock.
        auto app = desk.state().runtime->lock();
        return *(*app)->store.use([&](HistoryStore& s) { return get_sync_state(s, key); });
    }

    Desktop desk;
    // Declared after desk, so it is destroyed first and never outlives the runtime it locks.
    std::optional<Guarded<CloudRuntime>::Guard> hold;
};

}  // namespace quorvel::desktop::cloud::testing
