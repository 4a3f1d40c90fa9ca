// The favourites-and-groups stage of two desktops of one account against the sync service itself
// (started around the test by scripts/sync-service.sh): the first to ask initializes the shared
// state and the other adopts it, changes travel both ways, a replayed older revision changes
// nothing, a clear field changed at the service is refused, and a kept item the other desktop
// lacks is handed back for fetching. Each desktop is the whole program on the fake platform with a
// worker that does nothing, so the test runs the stage itself, pass by pass.
#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/metadata/metadata_entity.hpp"
#include "cloud/metadata/metadata_sync.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/retention.hpp"
#include "service_client.hpp"
#include "store_fixture.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;

using testing::service_endpoints;

// A session of `email` signed in by code through the client's own transport.
Secrets signed_in_session(sync::testing::ServiceClient& mail, const std::string& email) {
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(Secrets{}, service_endpoints());
    Secrets session;
    auto sent = auth_request(runtime, "email-otp/send-verification-otp",
                             JsonValue{{"email", email}, {"type", "sign-in"}});
    EXPECT_TRUE(sent) << sent.error().message;
    auto signed_in = auth_request(runtime, "sign-in/email-otp",
                                  JsonValue{{"email", email}, {"otp", mail.latest_code(email)}});
    EXPECT_TRUE(signed_in) << signed_in.error().message;
    if (!signed_in) return session;
    session.cookie = runtime.session.cookie;
    session.owner = *string_member((*signed_in)["user"], "id");
    session.email = email;
    session.enabled = true;
    session.environment = std::string(cloud_constants::environment);
    return session;
}

std::string digits(char c) {
    return std::string(64, c);
}

// One desktop of the account.
class Peer {
  public:
    void start(Secrets session) {
        std::filesystem::create_directories(desk.data_folder());
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        options.cloud_endpoints = service_endpoints();
        SyncSteps idle;
        idle.refresh_devices = [](CloudState&, CloudRuntime&, const AppState&) -> Status { return {}; };
        idle.sync_pass = idle.refresh_devices;
        options.cloud_sync_steps = std::make_shared<const SyncSteps>(idle);
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
    }

    Result<std::vector<JsonValue>> sync() {
        CloudState& state = *desk.app().cloud_state();
        auto runtime = state.runtime.lock();
        if (!runtime) return fail("no runtime");
        return sync_metadata(state, **runtime, desk.state());
    }
    // Passes until nothing of this device's is queued any more.
    void drain(int passes = 50) {
        for (int pass = 0; pass < passes && count("SELECT COUNT(*) FROM shared_outbox") > 0; ++pass) {
            auto done = sync();
            ASSERT_TRUE(done) << done.error().message;
        }
        ASSERT_EQ(count("SELECT COUNT(*) FROM shared_outbox"), 0);
    }
    template <class F>
    auto with_runtime(F&& f) {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        return f(**runtime);
    }

    // A text item captured `age_days` ago, with the given content fingerprint.
    void add_item(const std::string& id, const std::string& fingerprint, bool favorite = false,
                  int age_days = 0) {
        quorvel::testing::ItemRow row;
        row.id = id;
        row.text = "text " + fingerprint.substr(0, 4);
        row.fingerprint = fingerprint;
        row.favorite = favorite;
        row.device = desk.state().device_name;
        row.captured_at = desk.world().clock.now_ms() - 1000 - std::int64_t{age_days} * 86'400'000;
        with_store([&](HistoryStore& s) {
            quorvel::testing::insert_item(s, row);
            return Status{};
        });
    }
    std::string call(std::string_view command, const JsonValue& arguments) {
        auto answer = desk.call(command, arguments.dump());
        EXPECT_TRUE(answer.ok()) << command << ": " << answer.text;
        return answer.text;
    }
    template <class F>
    void with_store(F&& f) {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        ASSERT_TRUE((*runtime)->store.use(std::forward<F>(f)));
    }
    std::string text(const std::string& sql) {
        std::string value;
        with_store([&](HistoryStore& s) {
            value = quorvel::testing::query_text(s, sql);
            return Status{};
        });
        return value;
    }
    std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }
    // "name:fingerprint,…" of every group link, and the favourite fingerprints, in order.
    std::string links() {
        return text(
            "SELECT COALESCE(group_concat(entry, ','), '') FROM (SELECT g.name || ':' || "
            "substr(i.fingerprint, 1, 4)"
            " AS entry FROM item_groups l JOIN items i ON i.id = l.item_id JOIN groups g ON g.id = l.group_id"
            " ORDER BY g.name, i.fingerprint)");
    }
    std::string groups() {
        return text(
            "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM groups ORDER BY name)");
    }
    std::string favourites() {
        return text(
            "SELECT COALESCE(group_concat(f, ','), '') FROM (SELECT substr(fingerprint, 1, 4) AS f FROM items"
            " WHERE favorite = 1 AND deleted_at IS NULL ORDER BY fingerprint)");
    }
    std::string state(const std::string& key) {
        return text("SELECT COALESCE((SELECT value FROM sync_state WHERE key = '" + key + "'), '<none>')");
    }

    Desktop desk;
};

class MetadataServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string email = sync::testing::unique_email("client-metadata");
        Secrets first = signed_in_session(mail, email);
        Secrets second = signed_in_session(mail, email);
        ASSERT_FALSE(first.owner.empty());
        const std::string key = crypto::new_recovery_key();
        first.key = second.key = key;
        first.device = sync::testing::random_uuid();
        second.device = sync::testing::random_uuid();
        scope = std::string(cloud_constants::environment) + ":" + first.owner;
        a.start(first);
        b.start(second);
    }

    // The entity's current revision as the service lists it.
    JsonValue current_entity(const std::string& fingerprint) {
        return a.with_runtime([&](CloudRuntime& runtime) {
            const std::string id =
                *metadata_entity_id(runtime.session.owner, SharedRecord{1, fingerprint, false, {}, false, ""},
                                    *runtime.session.key);
            auto reply = metadata_rpc(runtime, "pull", JsonValue{{"after", "0"}});
            EXPECT_TRUE(reply) << reply.error().message;
            for (const JsonValue& entity : (*reply)["changes"])
                if (entity["entity"] == id) return entity;
            ADD_FAILURE() << "no entity of " << fingerprint;
            return JsonValue();
        });
    }
    void replay(const JsonValue& entity) {
        mail.hook("replay", {{"account", a.with_runtime([](CloudRuntime& r) { return r.session.owner; })},
                             {"entity", entity}});
    }
    // Stands in for the upload of the sync pass: an event of the item's content is published and
    // the device's upload queue emptied. The event's id.
    std::string upload(Peer& peer, const std::string& fingerprint) {
        std::string id = sync::testing::random_uuid();
        peer.with_runtime([&](CloudRuntime& runtime) {
            const std::string digest =
                *metadata_entity_id(runtime.session.owner, SharedRecord{1, fingerprint, false, {}, false, ""},
                                    *runtime.session.key);
            auto published =
                sync_rpc(runtime, "publish",
                         JsonValue{{"data", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})"},
                                   {"device", runtime.session.device},
                                   {"digest", digest},
                                   {"historyOnly", false},
                                   {"id", id},
                                   {"part", 0},
                                   {"parts", 1}});
            EXPECT_TRUE(published) << published.error().message;
            return 0;
        });
        peer.with_store([](HistoryStore& s) {
            quorvel::testing::exec_sql(s, "DELETE FROM sync_outbox");
            return Status{};
        });
        return id;
    }
    void faults(const nlohmann::json& rules) { mail.hook("faults", {{"rules", rules}}); }
    // A initializes the account alone with `favourites` favourite items, B joins later.
    void initialize_with_favourites(int favourites) {
        a.with_store([&](HistoryStore& s) {
            for (int i = 0; i < favourites; ++i) {
                char id[37];
                std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", 100 + i);
                char fingerprint[65];
                std::snprintf(fingerprint, sizeof fingerprint, "%064d", 100 + i);
                quorvel::testing::ItemRow row;
                row.id = id;
                row.text = fingerprint;
                row.fingerprint = fingerprint;
                row.favorite = true;
                row.device = "desk";
                row.captured_at = a.desk.world().clock.now_ms() - 1000;
                quorvel::testing::insert_item(s, row);
            }
            return Status{};
        });
        ASSERT_TRUE(a.sync());
        a.drain(favourites + 10);
        a.with_store([](HistoryStore& s) {
            quorvel::testing::exec_sql(s, "DELETE FROM sync_outbox");
            return Status{};
        });
        ASSERT_TRUE(a.sync());
        ASSERT_TRUE(initialized());
    }
    bool initialized() {
        return a.with_runtime([](CloudRuntime& runtime) {
            auto reply = metadata_rpc(runtime, "pull", JsonValue{{"after", "0"}});
            return reply && (*reply)["initialized"] == true;
        });
    }

    sync::testing::ServiceClient mail{sync::testing::ServiceEnvironment::from_environment()};
    std::string scope;
    Peer a;
    Peer b;
};

TEST_F(MetadataServiceTest, TheFirstDesktopInitializesTheOtherAdoptsAndChangesTravelBothWays) {
    const std::string kept = digits('1');    // A's favourite, which B lacks
    const std::string filed = digits('2');   // in A's group "工作", which B lacks
    const std::string shared = digits('3');  // on both
    const std::string b_old = digits('4');   // B's favourite from long before it joined
    a.add_item("00000000-0000-4000-8000-000000000001", kept, true);
    a.add_item("00000000-0000-4000-8000-000000000002", filed);
    a.add_item("00000000-0000-4000-8000-000000000003", shared);
    b.add_item("00000000-0000-4000-8000-000000000003", shared);
    b.add_item("00000000-0000-4000-8000-000000000004", b_old, true, 40);
    b.add_item("00000000-0000-4000-8000-000000000005", digits('5'), false, 40);  // the purge's due
    const std::string work =
        parse_json(
            a.call("create_group", {{"name", "工作"}, {"itemIds", {"00000000-0000-4000-8000-000000000002"}}}))
            ->at("id")
            .get<std::string>();
    b.call("create_group", {{"name", "旧组"}, {"itemIds", {"00000000-0000-4000-8000-000000000004"}}});

    // A asks first and seeds; B waits and applies nothing.
    ASSERT_TRUE(a.sync());
    EXPECT_EQ(a.state("metadata-seeded:" + scope), "1");
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.state("metadata-ready:" + scope), "<none>");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM shared_outbox"), 0);

    // A puts one change a pass, and does not finish while its content still waits for upload.
    a.drain();
    ASSERT_TRUE(a.sync());
    EXPECT_FALSE(initialized());
    const std::string event_id = upload(a, kept);
    ASSERT_TRUE(a.sync());
    ASSERT_TRUE(initialized());
    ASSERT_TRUE(a.sync());  // A adopts the state it made
    EXPECT_EQ(a.state("metadata-ready:" + scope), "1");
    EXPECT_EQ(a.favourites(), "1111");
    EXPECT_EQ(a.links(), "工作:2222");

    // B adopts: its own favourites and groups are the shared ones now, the old ones kept aside.
    const std::size_t groups_events = b.desk.world().shell.count("groups_changed");
    auto backfill = b.sync();
    ASSERT_TRUE(backfill) << backfill.error().message;
    EXPECT_EQ(b.state("metadata-ready:" + scope), "1");
    EXPECT_EQ(b.groups(), "工作");
    EXPECT_EQ(b.favourites(), "");
    const std::string backup = b.state("metadata-backup:" + scope);
    EXPECT_NE(backup.find("旧组"), std::string::npos) << backup;
    EXPECT_NE(backup.find("00000000-0000-4000-8000-000000000004"), std::string::npos) << backup;
    EXPECT_GT(b.desk.world().shell.count("groups_changed"), groups_events);
    // The favourite it lacks comes back as the event to fetch.
    ASSERT_EQ(backfill->size(), 1u);
    EXPECT_EQ((*backfill)[0]["id"], event_id);
    EXPECT_EQ((*backfill)[0]["_expectedFingerprint"], kept);
    // Its old favourite is not lost to the age purge now that it is no favourite any more.
    b.with_store([](HistoryStore& s) -> Status {
        auto purged = purge_expired(s);
        if (!purged) return std::unexpected(purged.error());
        return {};
    });
    EXPECT_EQ(
        b.count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND fingerprint = '" + b_old + "'"), 1);

    // Favouriting, creating, renaming, re-filing and deleting groups on A appear on B.
    const std::string item = "00000000-0000-4000-8000-000000000003";
    a.call("set_favorite", {{"id", item}, {"value", true}});
    const std::string trip = parse_json(a.call("create_group", {{"name", "旅行"}, {"itemIds", {item}}}))
                                 ->at("id")
                                 .get<std::string>();
    a.drain();
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.favourites(), "3333");
    EXPECT_EQ(b.links(), "旅行:3333");
    a.call("rename_group", {{"id", trip}, {"name", "出差"}});
    a.call("set_item_groups", {{"id", item}, {"groupIds", {work}}});
    a.drain();
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.groups(), "出差,工作");
    EXPECT_EQ(b.links(), "工作:3333");
    a.call("delete_group", {{"id", trip}});
    a.drain();
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.groups(), "工作");

    // And back from B to A.
    const JsonValue favoured = current_entity(shared);
    b.call("set_favorite", {{"id", item}, {"value", false}});
    b.drain();
    ASSERT_TRUE(a.sync());
    EXPECT_EQ(a.favourites(), "1111");

    // A pass with nothing new tells the page nothing (the pass after B's own put still hears of
    // the revision it made).
    ASSERT_TRUE(b.sync());
    const std::size_t changes = b.desk.world().shell.count("history_changed");
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.desk.world().shell.count("history_changed"), changes);

    // A deletion undone within its delay sends nothing: the shared record stays as it was and B
    // keeps the item.
    const JsonValue before_undo = current_entity(shared);
    a.call("delete_item", {{"id", item}});
    a.call("undo_delete", {{"id", item}});
    for (Peer* peer : {&a, &b})
        peer->desk.world().clock.advance(std::chrono::milliseconds(delete_share_delay_ms));
    a.drain();
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(current_entity(shared), before_undo);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND id = '" + item + "'"), 1);

    // An item deleted on A is deleted on B, once the deletion's undo time has passed on A.
    a.call("delete_item", {{"id", item}});
    ASSERT_TRUE(a.sync());
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM shared_outbox"), 1);  // not due yet
    // (The store reads the time of the program started last; both clocks move on together.)
    for (Peer* peer : {&a, &b})
        peer->desk.world().clock.advance(std::chrono::milliseconds(delete_share_delay_ms));
    a.drain();
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND id = '" + item + "'"), 0);
    EXPECT_EQ(current_entity(shared)["deleted"], true);

    // An older revision served again changes nothing.
    replay(favoured);
    ASSERT_TRUE(a.sync());
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(a.favourites(), "1111");
    EXPECT_EQ(b.favourites(), "");

    // A clear field changed at the service is refused, and nothing of it is applied.
    JsonValue tampered = current_entity(shared);
    tampered["favorite"] = !tampered["favorite"].get<bool>();
    replay(tampered);
    auto refused = b.sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, metadata_text::not_authentic);
    EXPECT_EQ(b.favourites(), "");
}

// 150 favourites: more than one page of the service.
TEST_F(MetadataServiceTest, ALongPullPutsAdoptionOffAndTheScanPagesOnFromItsCursor) {
    initialize_with_favourites(150);
    auto& clock = b.desk.world().clock;
    auto scan = [&] { return b.with_runtime([](CloudRuntime& r) { return r.metadata_cache; }); };
    auto due = [&] { return b.with_runtime([](CloudRuntime& r) { return r.metadata_due; }); };

    // A full page: applied, the cursor moved on, but no adoption from half the state.
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.state("metadata-ready:" + scope), "<none>");
    const std::string first_page_end = b.state("metadata-cursor:" + scope);
    EXPECT_NE(first_page_end, "<none>");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM shared_cache"), 100);
    // The scan read a full page too, and goes on from its end in the next pass.
    ASSERT_TRUE(scan());
    EXPECT_EQ(scan()->after, first_page_end);
    EXPECT_EQ(scan()->scope, scope);

    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(b.state("metadata-ready:" + scope), "1");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM shared_cache"), 151);
    EXPECT_FALSE(scan());  // a short page ended it
    const Instant next_scan = due();
    EXPECT_EQ(next_scan, clock.monotonic_now() + std::chrono::seconds(3));

    // No new scan before its pause is over, then one from the start.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(due(), next_scan);
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(b.sync());
    ASSERT_TRUE(scan());
    EXPECT_EQ(scan()->after, first_page_end);
}

TEST_F(MetadataServiceTest, ALostPutAnswerIsSentAgainAsTheSameChangeAndFailuresEndTheStage) {
    initialize_with_favourites(1);
    ASSERT_TRUE(a.sync());
    const std::string item = "00000000-0000-4000-8000-000000000100";
    a.call("set_favorite", {{"id", item}, {"value", false}});
    const std::string queued = a.text("SELECT id FROM shared_outbox");

    // The service stores the change but its answer is lost: the change stays, sealed once.
    const std::string metadata_path = "/neondb/rest/v1/rpc/clipboard_metadata_v1";
    faults({{{"path", metadata_path},
             {"action", "put"},
             {"times", 1},
             {"after", true},
             {"status", 200},
             {"body", "{}"}}});
    auto lost = a.sync();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message, metadata_text::put_unconfirmed);
    EXPECT_EQ(a.text("SELECT id FROM shared_outbox"), queued);
    const std::string envelope = a.text("SELECT envelope FROM shared_outbox");
    EXPECT_FALSE(envelope.empty());

    // Sent again, it gets the revision it made, and leaves the queue.
    ASSERT_TRUE(a.sync());
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM shared_outbox"), 0);
    const JsonValue row = current_entity(std::string(61, '0') + "100");
    EXPECT_EQ(row["operation"], queued);
    EXPECT_EQ(row["revision"], "2");
    EXPECT_EQ(row["envelope"], *parse_json(envelope));
    EXPECT_EQ(a.favourites(), "");

    // No connection, a reply without changes, a reply too large for 2 MiB: each ends the stage.
    // (libcurl sends once more on a connection it reused that closed without an answer.)
    faults({{{"path", metadata_path}, {"action", "pull"}, {"times", 4}, {"drop", true}}});
    auto dropped = a.sync();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, metadata_text::unreachable);
    faults({{{"path", metadata_path},
             {"action", "pull"},
             {"times", 1},
             {"status", 200},
             {"body", R"({"initialized":true,"initializer":null})"}}});
    auto listless = a.sync();
    ASSERT_FALSE(listless);
    EXPECT_EQ(listless.error().message, metadata_text::bad_changes);
    faults({{{"path", metadata_path}, {"action", "pull"}, {"times", 1}, {"oversize", 2'097'153}}});
    auto oversize = a.sync();
    ASSERT_FALSE(oversize);
    EXPECT_EQ(oversize.error().message, reply_text::too_large);
    // 1.5 MiB is read, where the other functions stop at 1 MiB.
    faults({{{"path", metadata_path}, {"action", "pull"}, {"times", 1}, {"oversize", 1'572'864}}});
    EXPECT_TRUE(a.sync());
}

}  // namespace
}  // namespace quorvel::desktop::cloud
