// "clipboard_metadata_v1": the initializer and its lease, optimistic puts on their base, the pages
// of entities, and what a deleted or kept record does to the events of its content.
#include <gmock/gmock.h>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// The ids sort in another order than the tests use them: desktop_b ("0a...") comes before
// desktop_a ("0b..."). When desktop_a begins first and is named initializer, that is by arrival; a
// choice of the smallest id would name desktop_b and fail the test.
const std::string desktop_a = "0b6b7d8e-1111-4222-8333-444455556666";
const std::string desktop_b = "0a6b7d8e-1111-4222-8333-444455556666";
const std::string phone = "0c6b7d8e-1111-4222-8333-444455556666";
const std::string group = "group-5b0d7a4e-3c1f-4e7a-9b2d-1f0e6c5a4b3d";

// The content of one put. The defaults make a first put on a new entity: random entity and
// operation, base "0", so it comes back as revision 1. A copy keeps entity and operation, so a
// test that means a further change of the same entity sets a new operation and the base it builds
// on.
struct Change {
    std::string entity = random_digest();
    std::string operation = random_uuid();
    // The revision this change was made on, as decimal text. The number 0 and the text "-1" are
    // both refused as INVALID_ARGUMENTS.
    std::string base = "0";
    std::string device = desktop_a;
    nlohmann::json envelope = sample_envelope(90);
    // True by default, so an untouched Change is a record to keep. The tests about kept content
    // turn it off to see what the group ids do on their own.
    bool favorite = true;
    nlohmann::json group_ids = nlohmann::json::array();
    bool deleted = false;
    std::string reason;

    // All nine members go out even when they hold nothing: an empty reason is accepted, but a body
    // without the member is refused.
    nlohmann::json body() const {
        return {{"base", base},          {"deleted", deleted},     {"device", device},
                {"entity", entity},      {"envelope", envelope},   {"favorite", favorite},
                {"groupIds", group_ids}, {"operation", operation}, {"reason", reason}};
    }
};

// GoogleTest builds the fixture anew for each test, and with it a new account. The tests rely on
// that when they expect cursor "1" for the first put and an empty first pull.
class MetadataTest : public ServiceTest {
  protected:
    Account account = sign_in(client, unique_email("metadata"));

    // Returns the reply unjudged, for tests that expect a refusal; metadata() is the form for
    // calls that must succeed.
    HttpReply request(const std::string& action, const nlohmann::json& data) {
        return call(client, account, "clipboard_metadata_v1", {{"p_action", action}, {"p_data", data}});
    }
    // The status is checked with EXPECT because ASSERT does not compile in a function that returns
    // a value. The body is therefore parsed after a failed status too.
    nlohmann::json metadata(const std::string& action, const nlohmann::json& data) {
        auto reply = request(action, data);
        EXPECT_EQ(reply.status, 200) << action << " " << reply.body;
        return reply.json();
    }
    nlohmann::json begin(const std::string& device, const std::string& platform = "Windows") {
        return metadata("begin", {{"device", device}, {"platform", platform}});
    }
    // Returns the row the service holds after the call. A put on a stale base also answers 200, so
    // a caller learns whether its change was stored by comparing the row, not from the status.
    nlohmann::json put(const Change& change) { return metadata("put", change.body())["row"]; }
    nlohmann::json pull(const std::string& after = "0") { return metadata("pull", {{"after", after}}); }
    // Uploads a one-part item from desktop_b. The upload id is new on each call, so two calls with
    // one digest are two uploads of the same content. The digest is what links the event to the
    // metadata entity of the same value.
    nlohmann::json publish(const std::string& digest) {
        auto reply = call_sync(client, account, "publish",
                               {{"data", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"})"},
                                {"device", desktop_b},
                                {"digest", digest},
                                {"historyOnly", false},
                                {"id", random_uuid()},
                                {"part", 0},
                                {"parts", 1}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json();
    }
    // `offset` is the running total and the client is given that total, not the step: steps of
    // 100'000, 100'000 and 121'000 set 100'000, 200'000 and 321'000. The bearer is renewed after
    // the shift, so the next calls carry one obtained at the new time.
    void advance_clock(std::int64_t& offset, std::int64_t ms) {
        offset += ms;
        client.set_clock_offset(offset);
        refresh_bearer(account);
    }
};

TEST_F(MetadataTest, OneDesktopInitializesAndOnlyItFinishes) {
    // The whole object is compared, so an additional member in the reply of an account without
    // state would fail here too.
    EXPECT_EQ(pull(),
              (nlohmann::json{
                  {"changes", nlohmann::json::array()}, {"initialized", false}, {"initializer", nullptr}}));
    EXPECT_EQ(begin(phone, "iOS")["initializer"], nullptr) << "a phone does not seed";
    EXPECT_EQ(begin(desktop_a)["initializer"], desktop_a);
    auto other = begin(desktop_b, "Linux");
    EXPECT_EQ(other["initializer"], desktop_a);
    EXPECT_EQ(other["initialized"], false);
    EXPECT_EQ(other["changes"], nlohmann::json::array());

    // Before the state exists every device may put; only the initializer finishes it.
    Change from_b;
    // desktop_b puts first so that its row is the one expected at index 0 below, which shows that
    // changes come in the order they were stored and not by device.
    from_b.device = desktop_b;
    auto row = put(from_b);
    Change from_a;
    put(from_a);
    expect_refusal(request("finish", {{"device", desktop_b}}), 409, "NOT_INITIALIZER");
    EXPECT_EQ(metadata("finish", {{"device", desktop_a}})["initialized"], true);
    // Finishing twice is no error, so an initializer that lost the first reply can send the
    // request again.
    EXPECT_EQ(metadata("finish", {{"device", desktop_a}})["initialized"], true);

    // Now "begin" answers the first changes, as the pull that found no state would have.
    auto after = begin(desktop_b);
    EXPECT_EQ(after["initialized"], true);
    EXPECT_EQ(after["initializer"], desktop_a);
    // ASSERT, because the next lines index into the list.
    ASSERT_EQ(after["changes"].size(), 2u);
    EXPECT_EQ(after["changes"][0], row);
    EXPECT_EQ(pull()["changes"], after["changes"]);
}

TEST_F(MetadataTest, AVanishedInitializerLosesItsLease) {
    std::int64_t offset = 0;
    begin(desktop_a);
    // Its puts keep the lease.
    advance_clock(offset, 100'000);
    // This put comes 100 s after the begin. The check that follows is at 200 s, past two minutes
    // from the begin but only 100 s from the put, so desktop_a can still hold the lease only
    // because the put renewed it.
    put(Change{});
    advance_clock(offset, 100'000);
    // Asking does not take the lease from a live holder; desktop_b is told who has it.
    EXPECT_EQ(begin(desktop_b)["initializer"], desktop_a);
    // Two minutes without a word from it and the next desktop takes over.
    advance_clock(offset, 121'000);
    EXPECT_EQ(begin(desktop_b)["initializer"], desktop_b);
    // The lease does not go back to its former holder when that one returns; desktop_a now gets
    // the name of the desktop that took over.
    EXPECT_EQ(begin(desktop_a)["initializer"], desktop_b);
    // The late finish of the former holder is refused, so it cannot declare the state complete
    // while desktop_b is still filling it.
    expect_refusal(request("finish", {{"device", desktop_a}}), 409, "NOT_INITIALIZER");
    EXPECT_EQ(metadata("finish", {{"device", desktop_b}})["initialized"], true);
}

TEST_F(MetadataTest, APutOnAStaleBaseStoresNothingAndGetsTheCurrentRow) {
    Change first;
    // Two groups in a given order; the row is later compared with this same array, so both the
    // members and their order have to come back as sent.
    first.group_ids = {group, "group-0b0d7a4e-3c1f-4e7a-9b2d-1f0e6c5a4b3d"};
    first.reason = "";
    auto row = put(first);
    EXPECT_EQ(row["entity"], first.entity);
    EXPECT_EQ(row["operation"], first.operation);
    // The revision counts the changes of one entity and the cursor those of the account. They
    // agree here because this is the account's first put and its only entity.
    EXPECT_EQ(row["revision"], "1");
    EXPECT_EQ(row["cursor"], "1");
    EXPECT_EQ(row["envelope"], first.envelope);
    EXPECT_EQ(row["favorite"], true);
    EXPECT_EQ(row["groupIds"], first.group_ids);
    EXPECT_EQ(row["deleted"], false);
    EXPECT_EQ(row["reason"], "");
    EXPECT_EQ(row["device"], desktop_a);

    // The copy keeps the entity. Base "1" names the revision just stored, so this change is
    // accepted as revision 2.
    Change second = first;
    second.operation = random_uuid();
    second.base = "1";
    second.favorite = false;
    second.device = desktop_b;
    auto current = put(second);
    EXPECT_EQ(current["revision"], "2");
    EXPECT_EQ(current["cursor"], "2");

    // Made on revision 1 elsewhere: refused with revision 2, which the device takes instead.
    Change stale = first;
    stale.operation = random_uuid();
    stale.base = "1";
    // Equality with `current` covers revision and cursor as well: the refused change neither
    // altered the row nor moved it in the order of changes.
    EXPECT_EQ(put(stale), current);
    // The change that made revision 2, sent again, gets it again.
    EXPECT_EQ(put(second), current);
    // array({current}) makes a list of one row. The earlier revision is not listed beside it,
    // since pull gives an entity's current row and not its history.
    EXPECT_EQ(pull()["changes"], nlohmann::json::array({current}));

    // An entity the service never had starts above the base its device knows.
    Change unknown;
    unknown.base = "5";
    // The new revision is the base plus one, so 5 gives 6. The put takes cursor 3, which is why
    // the pull after "2" finds this one row; `after` itself is excluded.
    EXPECT_EQ(put(unknown)["revision"], "6");
    EXPECT_EQ(pull("2")["changes"].size(), 1u);
}

// Races eight devices twice, first for the role of initializer and then for one entity. Each task
// calls through the client it is handed, which is why the calls are spelled out here: the
// fixture's helpers all use the shared one.
TEST_F(MetadataTest, AtTheSameMomentOneDesktopInitializesAndOnePutWins) {
    constexpr int devices = 8;
    std::vector<std::string> ids(devices);
    for (auto& id : ids) id = random_uuid();
    auto begun = at_once<std::string>(devices, [&](ServiceClient& own, int n) {
        auto reply =
            call(own, account, "clipboard_metadata_v1",
                 {{"p_action", "begin"},
                  {"p_data", {{"device", ids[static_cast<std::size_t>(n)]}, {"platform", "Windows"}}}});
        // On a refusal the reply's body is returned in place of the initializer, so the failure
        // shows up as text in the comparisons below.
        return reply.status == 200 ? reply.json()["initializer"].get<std::string>() : reply.body;
    });
    for (const auto& initializer : begun) EXPECT_EQ(initializer, begun[0]);
    // The loop above would also pass if all devices got the same error text. Finding the answer
    // among the ids rules that out.
    EXPECT_NE(std::find(ids.begin(), ids.end(), begun[0]), ids.end());

    // Every device changes one entity on the same base: one change becomes revision 1, and every
    // device hears of that one.
    std::vector<Change> changes(devices);
    // One entity for all, while each change keeps the random operation it was built with, so these
    // are eight different changes and not one sent eight times.
    for (auto& change : changes) change.entity = changes[0].entity;
    auto rows = at_once<nlohmann::json>(devices, [&](ServiceClient& own, int n) {
        auto reply = call(own, account, "clipboard_metadata_v1",
                          {{"p_action", "put"}, {"p_data", changes[static_cast<std::size_t>(n)].body()}});
        return reply.status == 200 ? reply.json()["row"] : nlohmann::json(reply.body);
    });
    // The losers get the winner's row with status 200, as any put on a stale base does, so all
    // eight rows are equal.
    for (const auto& row : rows) EXPECT_EQ(row, rows[0]);
    EXPECT_EQ(rows[0]["revision"], "1");
    EXPECT_EQ(pull()["changes"].size(), 1u);
}

TEST_F(MetadataTest, PullPagesEntitiesInCursorOrderBelowTheReplyCap) {
    // With a page of 100 entities, 150 puts fill cursors 1 to 100 on the first page and leave 101
    // to 150, the 50 rows of the second.
    std::vector<Change> changes(150);
    for (auto& change : changes) put(change);
    auto first = pull();
    ASSERT_EQ(first["changes"].size(), 100u);
    EXPECT_EQ(first["changes"][0]["cursor"], "1");
    EXPECT_EQ(first["changes"][99]["cursor"], "100");
    EXPECT_EQ(pull("100")["changes"].size(), 50u);
    // A changed entity moves to the end.
    Change again = changes[0];
    again.operation = random_uuid();
    again.base = "1";
    // The put takes cursor 151 and gives up cursor 1. The pull after "150" therefore lists just
    // this entity, and a pull from the start now begins with the second one.
    put(again);
    auto last = pull("150")["changes"];
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["entity"], changes[0].entity);
    EXPECT_EQ(pull("0")["changes"][0]["entity"], changes[1].entity);

    // Entities as large as a client may make them: the page ends before the 2 MiB the clients read.
    Account heavy_account = sign_in(client, unique_email("heavy-metadata"));
    for (int n = 0; n < 60; ++n) {
        Change heavy;
        heavy.envelope = sample_envelope(48'000);
        // 256 is the most group ids a put may carry; 257 are refused in the last test. At 44 to 46
        // characters each they add about 12 KB to an entity on top of its envelope.
        for (int g = 0; g < 256; ++g)
            heavy.group_ids.push_back("group-" + random_uuid() + "-" + std::to_string(g));
        auto reply = call(client, heavy_account, "clipboard_metadata_v1",
                          {{"p_action", "put"}, {"p_data", heavy.body()}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    auto page = call(client, heavy_account, "clipboard_metadata_v1",
                     {{"p_action", "pull"}, {"p_data", {{"after", "0"}}}});
    ASSERT_EQ(page.status, 200);
    EXPECT_LT(page.body.size(), 2'097'152u);
    auto listed = page.json()["changes"].size();
    // The upper bound of 60 lies below the 100 entities of a full page, so a page that stops
    // earlier was ended by its size. The lower bound catches a page cut far too short.
    EXPECT_GT(listed, 10u);
    EXPECT_LT(listed, 60u);
}

TEST_F(MetadataTest, ADeletedRecordDeletesTheEventsOfItsContent) {
    Change record;
    auto first = publish(record.entity);
    auto second = publish(record.entity);
    EXPECT_EQ(second["duplicate"], true);
    // Read while the event still exists. That it is not "0" shows that published content counts
    // towards the account, without which the comparison after the deletion would say little.
    std::string before = query_value(
        service(), "SELECT stored_bytes FROM sync_data.accounts WHERE account_id = $1::uuid", {account.id});

    record.deleted = true;
    record.favorite = false;
    record.reason = "explicit";
    // The entity has no metadata yet, so base "0" holds and the deletion itself becomes revision
    // 1. This is why the change that brings it back is made on base "1".
    put(record);
    // A part of a deleted event is answered with "deleted" and not as an error, so a device in the
    // middle of a download learns why it gets nothing.
    EXPECT_EQ(call_sync(client, account, "part", {{"id", first["event"]}, {"part", 0}}).json(),
              (nlohmann::json{{"deleted", true}}));
    EXPECT_EQ(call_sync(client, account, "pull", {{"after", "0"}, {"originAfter", "0"}}).json()["events"],
              nlohmann::json::array());
    // What the account stores now is the record alone.
    EXPECT_EQ(
        query_value(service(), "SELECT stored_bytes FROM sync_data.accounts WHERE account_id = $1::uuid",
                    {account.id}),
        query_value(service(),
                    "SELECT sum(envelope_bytes) FROM sync_data.metadata_entities WHERE account_id = $1::uuid",
                    {account.id}));
    EXPECT_NE(before, "0");
    // A device that still uploads it hears that it is deleted, until the content comes back.
    EXPECT_EQ(publish(record.entity), (nlohmann::json{{"deleted", true}, {"duplicate", false}}));
    Change back = record;
    back.operation = random_uuid();
    back.base = "1";
    back.deleted = false;
    back.reason = "";
    put(back);
    auto again = publish(record.entity);
    // Not a duplicate, although the same digest was published twice before: the deletion removed
    // the earlier event, so the content is stored anew.
    EXPECT_EQ(again["duplicate"], false);
    EXPECT_EQ(again["deleted"], false);
}

TEST_F(MetadataTest, AKeptRecordNamesTheEventOfItsContent) {
    Change favourite;
    publish(favourite.entity);
    // A later event of other content, so that a row naming simply the newest event would be
    // noticed.
    auto newest = publish(random_digest());
    // The first event in pull order is that of `favourite`, which was published before the other.
    auto event_id =
        call_sync(client, account, "pull", {{"after", "0"}, {"originAfter", "0"}}).json()["events"][0]["id"];
    auto row = put(favourite);
    ASSERT_TRUE(row.contains("event")) << row;
    EXPECT_EQ(row["event"]["id"], event_id);
    EXPECT_FALSE(row["event"].contains("inline"));
    EXPECT_NE(row["event"]["id"], newest["event"]);

    Change grouped;
    grouped.favorite = false;
    // Membership in a group is enough by itself to have the event named; the next case has neither
    // group nor favorite and gets none.
    grouped.group_ids = {group};
    publish(grouped.entity);
    EXPECT_TRUE(put(grouped).contains("event"));
    Change neither;
    neither.favorite = false;
    publish(neither.entity);
    EXPECT_FALSE(put(neither).contains("event"));
    Change groups;
    // The one entity in these tests that is not a digest, so no content can match it even though
    // it carries group ids.
    groups.entity = "groups";
    groups.favorite = false;
    groups.group_ids = {group};
    EXPECT_FALSE(put(groups).contains("event"));
    Change missing;
    EXPECT_FALSE(put(missing).contains("event")) << "no event holds its content";
}

TEST_F(MetadataTest, TheReplayHookServesAnOlderRevisionAgain) {
    Change change;
    auto first = put(change);
    Change next = change;
    next.operation = random_uuid();
    next.base = "1";
    next.favorite = false;
    put(next);
    // The hook is given the complete row of revision 1. Cursors 1 and 2 are taken by the two puts,
    // so the old row reappears as 3, and apart from the cursor it must equal what the service
    // first answered.
    client.hook("replay", {{"account", account.id}, {"entity", first}});
    auto replayed = pull("2")["changes"];
    ASSERT_EQ(replayed.size(), 1u);
    auto expected = first;
    expected["cursor"] = "3";
    EXPECT_EQ(replayed[0], expected);
}

TEST_F(MetadataTest, RefusesRequestsNoClientWouldSend) {
    Change good;
    // Starts from a body that would be accepted and replaces one member, so that member is the
    // reason for the refusal.
    auto with = [&](const char* member, const nlohmann::json& value) {
        auto body = good.body();
        body[member] = value;
        return body;
    };
    struct Case {
        const char* id;
        const char* action;
        nlohmann::json data;
    } cases[] = {
        {"put-entity-upper-case", "put", with("entity", std::string(64, 'F'))},
        {"put-entity-item-key", "put", with("entity", "item:" + good.entity)},
        {"put-operation-not-uuid", "put", with("operation", "op-1")},
        {"put-base-number", "put", with("base", 0)},
        {"put-base-negative", "put", with("base", "-1")},
        {"put-envelope-text", "put", with("envelope", good.envelope.dump())},
        {"put-favorite-text", "put", with("favorite", "true")},
        {"put-group-ids-text", "put", with("groupIds", group)},
        {"put-group-id-number", "put", with("groupIds", {1})},
        {"put-257-groups", "put", with("groupIds", std::vector<std::string>(257, group))},
        {"put-reason-unknown", "put", with("reason", "Explicit")},
        {"put-groups-deleted", "put",
         [&] {
             // `favorite` is off as in the "groups" put that an earlier test has accepted, which
             // leaves the deletion as what is refused.
             auto body = with("entity", "groups");
             body["favorite"] = false;
             body["deleted"] = true;
             return body;
         }()},
        {"put-without-reason", "put",
         [&] {
             auto body = good.body();
             body.erase("reason");
             return body;
         }()},
        {"pull-after-number", "pull", {{"after", 1}}},
        {"begin-without-platform", "begin", {{"device", desktop_a}}},
        {"begin-platform-too-long", "begin", {{"device", desktop_a}, {"platform", std::string(33, 'W')}}},
        {"finish-device-not-uuid", "finish", {{"device", "desktop"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_refusal(request(c.action, c.data), 400, "INVALID_ARGUMENTS");
    }
    expect_refusal(request("merge", nlohmann::json::object()), 400, "UNKNOWN_ACTION");
    // Shows that the refused puts above left nothing behind.
    EXPECT_EQ(pull()["changes"], nlohmann::json::array());
}

}  // namespace
}  // namespace quorvel::sync::testing
