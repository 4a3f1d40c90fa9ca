// Favourites and groups between two whole programs of one account against the sync service, their
// "cloud-sync" workers running: the first to connect initializes the shared state and the other
// adopts it; favouriting, creating, renaming, re-filing and deleting groups on one appear on the
// other and back; an older revision served again changes nothing; a clear field changed at the
// service stops the other's passes with its text; the adopting desktop's old favourites survive
// the age purge; and an old favourite the other lacks reaches it by the backfill.
#include <gtest/gtest.h>

#include "cloud/cloud_state.hpp"
#include "cloud/metadata/metadata_entity.hpp"
#include "cloud/testing/cloud_desktop.hpp"
#include "quorvel/store/retention.hpp"
#include "store_fixture.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

std::string digits(char c) {
    return std::string(64, c);
}
std::string item(int n) {
    return "00000000-0000-4000-8000-00000000000" + std::to_string(n);
}

template <class F>
void with_store(CloudDesktop& desk, F&& f) {
    auto runtime = desk.desk.state().runtime->lock();
    ASSERT_TRUE(runtime);
    (void)(*runtime)->store.use([&](HistoryStore& s) {
        f(s);
        return Status{};
    });
}
std::string text(CloudDesktop& desk, const std::string& sql) {
    std::string value;
    with_store(desk, [&](HistoryStore& s) { value = quorvel::testing::query_text(s, sql); });
    return value;
}
// "group:fingerprint" of every link, the favourite fingerprints and the group names, sorted; the
// first four digits of each fingerprint.
std::string links(CloudDesktop& desk) {
    return text(
        desk,
        "SELECT COALESCE(group_concat(entry, ','), '') FROM (SELECT g.name || ':' || substr(i.fingerprint, "
        "1, 4)"
        " AS entry FROM item_groups l JOIN items i ON i.id = l.item_id JOIN groups g ON g.id = l.group_id"
        " ORDER BY g.name, i.fingerprint)");
}
std::string favourites(CloudDesktop& desk) {
    return text(
        desk,
        "SELECT COALESCE(group_concat(f, ','), '') FROM (SELECT substr(fingerprint, 1, 4) AS f FROM items"
        " WHERE favorite = 1 AND deleted_at IS NULL ORDER BY fingerprint)");
}
std::string groups(CloudDesktop& desk) {
    return text(desk,
                "SELECT COALESCE(group_concat(name, ','), '') FROM (SELECT name FROM groups ORDER BY name)");
}
void add_item(CloudDesktop& desk, int n, const std::string& fingerprint, bool favorite = false,
              int age_days = 0) {
    quorvel::testing::ItemRow row;
    row.id = item(n);
    row.text = "text " + std::to_string(n);
    row.fingerprint = fingerprint;
    row.favorite = favorite;
    row.device = desk.device_name;
    row.captured_at = desk.desk.world().clock.now_ms() - 1000 - std::int64_t{age_days} * 86'400'000;
    with_store(desk, [&](HistoryStore& s) { quorvel::testing::insert_item(s, row); });
}

class MetadataEndToEnd : public CloudServiceTest {
  protected:
    // A connects; B joins `later_ms` after on the service's clock (one code a minute per address),
    // once A has sent what it queued when `a_uploads` is set.
    void connect(std::int64_t later_ms = 61'000, bool a_uploads = false) {
        const std::string email = sync_testing::unique_email("metadata-e2e");
        a.sign_in(email);
        key = a.call("cloud_enable").get<std::string>();
        ASSERT_TRUE(a.wait_until([&] { return text(a, ready_query()) == "1"; }));
        if (a_uploads) {
            ASSERT_TRUE(a.wait_until([&] { return text(a, "SELECT COUNT(*) FROM sync_outbox") == "0"; }));
        }
        service.set_clock_offset(later_ms);
        b.sign_in(email);
        ASSERT_EQ(b.call("cloud_enable", {{"recoveryKey", key}}), JsonValue());
        ASSERT_TRUE(b.wait_until([&] { return text(b, ready_query()) == "1"; }));
    }
    static std::string ready_query() {
        return "SELECT COALESCE((SELECT value FROM sync_state WHERE key LIKE 'metadata-ready:%'), '')";
    }
    // Waits until `desk` shows what `shown` reads, waking both workers: a change of favourites or
    // groups goes out at the next pass.
    bool wait_for(CloudDesktop& desk, const std::function<std::string()>& shown,
                  const std::string& expected) {
        return desk.wait_until([&] {
            for (CloudDesktop* peer : {&a, &b})
                if (auto cloud = peer->desk.app().cloud_state()) cloud->wake.wake();
            return shown() == expected;
        });
    }
    // The entity of a content as the service holds it.
    JsonValue entity_of(const std::string& fingerprint) {
        auto runtime = a.desk.app().cloud_state()->runtime.lock();
        const std::string id = *metadata_entity_id((*runtime)->session.owner,
                                                   SharedRecord{1, fingerprint, false, {}, false, ""}, key);
        auto reply = metadata_rpc(**runtime, "pull", JsonValue{{"after", "0"}});
        EXPECT_TRUE(reply) << reply.error().message;
        for (const JsonValue& entity : (*reply)["changes"])
            if (entity["entity"] == id) return entity;
        ADD_FAILURE() << "no entity of " << fingerprint;
        return JsonValue();
    }
    std::string owner() {
        auto runtime = a.desk.app().cloud_state()->runtime.lock();
        return (*runtime)->session.owner;
    }

    std::string key;
};

TEST_F(MetadataEndToEnd, TheFirstInitializesTheOtherAdoptsAndChangesTravelBothWays) {
    const std::string shared = digits('3');
    const std::string old = digits('4');
    add_item(a, 1, digits('1'), true);
    add_item(a, 3, shared);
    add_item(b, 3, shared);
    add_item(b, 4, old, true, 40);
    a.call("create_group", {{"name", "工作"}, {"itemIds", {item(1)}}});
    b.call("create_group", {{"name", "旧组"}, {"itemIds", {item(4)}}});

    connect();
    EXPECT_EQ(groups(b), "工作");
    EXPECT_EQ(favourites(b), "");
    // B's favourite from before it joined stays out of the age purge.
    with_store(b, [](HistoryStore& s) { ASSERT_TRUE(purge_expired(s)); });
    EXPECT_EQ(text(b, "SELECT COUNT(*) FROM items WHERE deleted_at IS NULL AND fingerprint = '" + old + "'"),
              "1");

    // Favouriting and filing on A appear on B.
    a.call("set_favorite", {{"id", item(3)}, {"value", true}});
    const std::string trip = a.call("create_group", {{"name", "旅行"}, {"itemIds", {item(3)}}})["id"];
    ASSERT_TRUE(wait_for(
        b, [&] { return links(b); }, "旅行:3333"));
    EXPECT_EQ(favourites(b), "3333");
    a.call("rename_group", {{"id", trip}, {"name", "出差"}});
    ASSERT_TRUE(wait_for(
        b, [&] { return groups(b); }, "出差,工作"));
    const std::string work = text(a, "SELECT id FROM groups WHERE name = '工作'");
    a.call("set_item_groups", {{"id", item(3)}, {"groupIds", {work}}});
    ASSERT_TRUE(wait_for(
        b, [&] { return links(b); }, "工作:3333"));
    a.call("delete_group", {{"id", trip}});
    ASSERT_TRUE(wait_for(
        b, [&] { return groups(b); }, "工作"));

    // And back from B to A.
    const JsonValue favoured = entity_of(shared);
    b.call("set_favorite", {{"id", item(3)}, {"value", false}});
    ASSERT_TRUE(wait_for(
        a, [&] { return favourites(a); }, "1111"));

    // An older revision served again changes nothing on either.
    service.hook("replay", {{"account", owner()}, {"entity", favoured}});
    const std::string cursor_query =
        "SELECT COALESCE((SELECT value FROM sync_state WHERE key LIKE 'metadata-cursor:%'), '')";
    const std::string before = text(b, cursor_query);
    ASSERT_TRUE(wait_for(
        b, [&] { return text(b, cursor_query) == before ? "" : "moved"; }, "moved"));
    EXPECT_EQ(favourites(b), "");
    EXPECT_EQ(favourites(a), "1111");

    // A clear field changed at the service stops B's passes with its text, and changes nothing.
    JsonValue tampered = entity_of(shared);
    tampered["favorite"] = !tampered["favorite"].get<bool>();
    service.hook("replay", {{"account", owner()}, {"entity", tampered}});
    ASSERT_TRUE(b.wait_until([&] { return b.status()["lastError"] == metadata_text::not_authentic; }));
    EXPECT_EQ(favourites(b), "");
}

// An item older than what the live feed brings: B gets it only because the shared state keeps it.
TEST_F(MetadataEndToEnd, AnOldFavouriteTheOtherLacksArrivesByBackfill) {
    quorvel::testing::ItemRow row;
    row.id = item(1);
    row.text = "a favourite from long ago";
    row.favorite = true;
    row.device = a.device_name;
    row.captured_at = a.desk.world().clock.now_ms() - std::int64_t{20} * 86'400'000;
    with_store(a, [&](HistoryStore& s) { quorvel::testing::insert_item(s, row); });
    const std::string fingerprint = text(a, "SELECT fingerprint FROM items WHERE id = '" + item(1) + "'");

    // B joins ten minutes after A sent it, too late for the live feed to bring it.
    connect(600'000, true);
    const std::string kept =
        "SELECT COUNT(*) FROM items WHERE favorite = 1 AND deleted_at IS NULL AND fingerprint = '" +
        fingerprint + "' AND text = 'a favourite from long ago'";
    ASSERT_TRUE(wait_for(
        b, [&] { return text(b, kept); }, "1"))
        << b.status();
}

}  // namespace
}  // namespace quorvel::desktop::cloud::testing
