// The events of "clipboard_sync_v3": uploads in one part or staged in many, duplicates within the
// live window, origins, deleted events, and the reads "pull", "recent", "event" and "part".
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>

#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

// Sizes below are built around this cut: a publish whose data is one character longer is among the
// refused cases, and part_bytes + 1 is the smallest text here that needs staging.
constexpr std::size_t part_bytes = 524'288;
// In milliseconds, as the clock offset is: stepping by window_ms + 1000, or 301,000, puts earlier
// events one second outside the window.
constexpr std::int64_t window_ms = 300'000;

// An envelope text of exactly `bytes` bytes, the way a client seals one: compact JSON of base64.
std::string envelope_text(std::size_t bytes, char fill = 'A') {
    std::string head = R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":")";
    // The head is 48 characters and the closing quote and brace are 2, so envelope_text(200) gets
    // 150 fill characters. `bytes` must be at least 50: below that the unsigned subtraction wraps
    // to a huge length and the string constructor throws.
    std::string text = head + std::string(bytes - head.size() - 2, fill) + "\"}";
    return text;
}

// By default a new item with an id and digest of its own. The digest is random and not computed
// from the text, so a test can give two uploads one digest with different texts, or the reverse.
// Copying an Upload keeps both id and digest, which makes the copy a retry of the first.
struct Upload {
    std::string id = random_uuid();
    std::string device = device_a;
    std::string digest = random_digest();
    bool history_only = false;
    std::string text = envelope_text(200);
    nlohmann::json origin;  // the sealed origin's members, or null

    // Rounds up: 2 * 524,288 + 1000 bytes make 3 parts, and exactly 524,288 make 1.
    std::size_t parts() const { return (text.size() + part_bytes - 1) / part_bytes; }
    // Counts parts from 0. substr stops at the end of the text, so the last part may be short:
    // part 2 of that three-part text holds 1000 bytes.
    std::string part(std::size_t n) const { return text.substr(n * part_bytes, part_bytes); }
    nlohmann::json body(std::size_t n) const {
        nlohmann::json data = {
            {"data", part(n)}, {"device", device}, {"digest", digest}, {"historyOnly", history_only},
            {"id", id},        {"part", n},        {"parts", parts()}};
        // The origin's three members are merged in at the top level of the body, beside the item's
        // own. With a null origin the body carries none of them.
        if (origin.is_object()) data.update(origin);
        return data;
    }
};

// The three members travel together; an envelope sent without its time and device is one of the
// refused cases. `at` comes back from a pull as "capturedAt".
nlohmann::json origin_of(const std::string& device, std::int64_t at, std::size_t ciphertext_bytes = 60) {
    return {{"origin", sample_envelope(ciphertext_bytes)}, {"originAt", at}, {"originDevice", device}};
}

class EventsTest : public ServiceTest {
  protected:
    // GoogleTest builds a new fixture object for each test, so each starts with an account of its
    // own. That is why the tests can name exact cursors, beginning at 1.
    Account account = sign_in(client, unique_email("events"));

    // For calls that must succeed: another status is reported as a failure here, but the test goes
    // on with whatever the body holds. Expected refusals go through call_sync directly instead.
    nlohmann::json sync(const std::string& action, const nlohmann::json& data, const Account* who = nullptr) {
        auto reply = call_sync(client, who ? *who : account, action, data);
        EXPECT_EQ(reply.status, 200) << action << " " << reply.body;
        return reply.json();
    }
    // Sends every part (publish, or stage and commit); the last answer.
    nlohmann::json upload(const Upload& upload, const Account* who = nullptr) {
        if (upload.parts() == 1) return sync("publish", upload.body(0), who);
        nlohmann::json answer;
        for (std::size_t n = 0; n < upload.parts(); ++n) {
            answer = sync("stage", upload.body(n), who);
            // A duplicate or deleted item needs no more parts and no commit, so the caller gets
            // the stage's answer. A commit's answer differs: it also carries the cursor.
            if (answer["duplicate"] == true || answer["deleted"] == true) return answer;
        }
        // The commit names the upload by id and sends no content; device, part count and origin
        // went with the staged parts.
        return sync("commit",
                    {{"digest", upload.digest}, {"historyOnly", upload.history_only}, {"id", upload.id}},
                    who);
    }
    // Events and origins are paged by two separate cursors, both decimal strings and both
    // exclusive: "0" reads from the beginning.
    nlohmann::json pull(const std::string& after = "0", const std::string& origin_after = "0") {
        return sync("pull", {{"after", after}, {"originAfter", origin_after}});
    }
    std::string stored_bytes() {
        return query_value(service(),
                           "SELECT stored_bytes FROM sync_data.accounts WHERE account_id = $1::uuid",
                           {account.id});
    }
    // Joins parts 0 to parts - 1 in order, so comparing the result with the uploaded text also
    // shows that no part was swapped or cut.
    std::string whole_content(const std::string& id, std::int64_t parts) {
        std::string text;
        for (std::int64_t n = 0; n < parts; ++n) text += sync("part", {{"id", id}, {"part", n}})["data"];
        return text;
    }
};

TEST_F(EventsTest, APublishedItemIsPulledWithItsContentInline) {
    Upload item;
    auto answer = upload(item);
    EXPECT_EQ(answer, (nlohmann::json{
                          {"cursor", "1"}, {"deleted", false}, {"duplicate", false}, {"event", item.id}}));
    // One live event moves both cursors, so the two agree here.
    EXPECT_EQ(sync("head", nlohmann::json::object()), (nlohmann::json{{"cursor", "1"}, {"liveCursor", "1"}}));

    auto pulled = pull();
    EXPECT_EQ(pulled["scanned"], 1);
    EXPECT_EQ(pulled["through"], "1");
    ASSERT_EQ(pulled["events"].size(), 1u);
    const auto& event = pulled["events"][0];
    EXPECT_EQ(event["id"], item.id);
    EXPECT_EQ(event["cursor"], "1");
    EXPECT_EQ(event["device"], device_a);
    EXPECT_EQ(event["parts"], 1);
    EXPECT_EQ(event["wireBytes"], item.text.size());
    EXPECT_EQ(event["historyOnly"], false);
    EXPECT_EQ(event["inline"], item.text);
    EXPECT_TRUE(event["committedAt"].is_number_integer());
    // The same object comes from "event" as from the pull, inline content included, so a client
    // can handle both alike.
    EXPECT_EQ(sync("event", {{"id", item.id}}), event);
    EXPECT_EQ(sync("part", {{"id", item.id}, {"part", 0}}), (nlohmann::json{{"data", item.text}}));

    auto recent = sync("recent", {{"after", "0"}});
    EXPECT_EQ(recent["head"], "1");
    EXPECT_EQ(recent["events"], pulled["events"]);
    // "before" appears only when the window holds more than the page; one event leaves nothing to
    // fetch.
    EXPECT_FALSE(recent.contains("before"));
    EXPECT_GE(recent["serverNow"].get<std::int64_t>(), event["committedAt"].get<std::int64_t>());
    // "after" is exclusive: with the only event at cursor 1, asking after 1 gives an empty list
    // and no error.
    EXPECT_EQ(sync("recent", {{"after", "1"}})["events"], nlohmann::json::array());
    // Nothing of it shows in another account.
    Account other = sign_in(client, unique_email("other-events"));
    EXPECT_EQ(sync("pull", {{"after", "0"}, {"originAfter", "0"}}, &other)["scanned"], 0);
    expect_refusal(call_sync(client, other, "event", {{"id", item.id}}), 404, "EVENT_NOT_FOUND");
}

TEST_F(EventsTest, AStagedUploadBecomesOneEventOnlyWhenEveryPartIsThere) {
    Upload image;
    image.text = envelope_text(2 * part_bytes + 1000, 'B');
    ASSERT_EQ(image.parts(), 3u);
    // Kept in a variable because the same commit is sent three times: too early, complete, and as
    // a retry.
    auto commit = nlohmann::json{{"digest", image.digest}, {"historyOnly", false}, {"id", image.id}};
    EXPECT_EQ(sync("stage", image.body(0)), (nlohmann::json{{"deleted", false}, {"duplicate", false}}));
    // Part 2 goes before part 1, so parts may arrive in any order. The refused commit that follows
    // does not drop them: sending part 1 alone completes the upload.
    EXPECT_EQ(sync("stage", image.body(2)), (nlohmann::json{{"deleted", false}, {"duplicate", false}}));
    expect_refusal(call_sync(client, account, "commit", commit), 409, "UPLOAD_INCOMPLETE");
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "0");

    // A part sent again replaces the staged one; the count of stored bytes follows.
    sync("stage", image.body(1));
    sync("stage", image.body(1));
    // The size is 1,049,576 bytes. Adding the repeated part 1 instead of replacing it would give
    // 1,573,864.
    EXPECT_EQ(stored_bytes(), std::to_string(image.text.size()));
    auto answer = sync("commit", commit);
    EXPECT_EQ(answer["cursor"], "1");
    EXPECT_EQ(answer["duplicate"], false);
    // Staged bytes already count before the commit, so turning them into an event must leave the
    // total as it was.
    EXPECT_EQ(stored_bytes(), std::to_string(image.text.size()));

    auto event = sync("event", {{"id", image.id}});
    EXPECT_EQ(event["parts"], 3);
    EXPECT_EQ(event["wireBytes"], image.text.size());
    EXPECT_FALSE(event.contains("inline"));
    EXPECT_EQ(whole_content(image.id, 3), image.text);
    // Three parts are numbered 0 to 2, so index 3 is refused as an argument and not answered with
    // empty data.
    expect_refusal(call_sync(client, account, "part", {{"id", image.id}, {"part", 3}}), 400,
                   "INVALID_ARGUMENTS");
    EXPECT_EQ(query_value(service(), "SELECT count(*) FROM sync_data.uploads WHERE account_id = $1::uuid",
                          {account.id}),
              "0");

    // A commit sent again (its answer lost) changes nothing.
    EXPECT_EQ(sync("commit", commit), answer);
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "1");
}

TEST_F(EventsTest, AnUploadWhosePartCountChangesStartsOver) {
    Upload first;
    first.text = envelope_text(part_bytes + 10);
    sync("stage", first.body(0));
    // The copy keeps the id and digest; only the text changes, from two parts to three. The fill
    // 'C' makes a leftover part of the first attempt, filled with 'A', show up in the content
    // check.
    Upload again = first;
    again.text = envelope_text(2 * part_bytes + 10, 'C');
    sync("stage", again.body(2));
    sync("stage", again.body(0));
    // Parts 2 and 0 of the new attempt are there and part 1 is not, so three parts are now
    // expected, not the two of the first attempt.
    expect_refusal(call_sync(client, account, "commit",
                             {{"digest", again.digest}, {"historyOnly", false}, {"id", again.id}}),
                   409, "UPLOAD_INCOMPLETE");
    sync("stage", again.body(1));
    EXPECT_EQ(sync("commit", {{"digest", again.digest}, {"historyOnly", false}, {"id", again.id}})["cursor"],
              "1");
    EXPECT_EQ(whole_content(again.id, 3), again.text);
    // 1,048,586 bytes, the new text alone: the part staged under the old count is no longer
    // counted.
    EXPECT_EQ(stored_bytes(), std::to_string(again.text.size()));
}

TEST_F(EventsTest, TheSameContentWithinTheLiveWindowIsOneEvent) {
    Upload on_a;
    on_a.origin = origin_of(device_a, 2000);
    auto first = upload(on_a);

    // Copied on B a moment later: B hears of A's event, and B's origin is kept beside A's.
    Upload on_b;
    on_b.device = device_b;
    on_b.digest = on_a.digest;
    on_b.origin = origin_of(device_b, 1000);
    // B sent an id of its own but is answered with A's id and cursor, so no second event was made.
    EXPECT_EQ(upload(on_b),
              (nlohmann::json{
                  {"cursor", first["cursor"]}, {"deleted", false}, {"duplicate", true}, {"event", on_a.id}}));
    // An image being staged finds the duplicate at its first part.
    Upload staged = on_b;
    staged.id = random_uuid();
    // The text differs from A's while the digest is the same: duplicates are found by digest, not
    // by comparing content.
    staged.text = envelope_text(part_bytes + 1);
    EXPECT_EQ(sync("stage", staged.body(0))["duplicate"], true);
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "1");
    auto origins = pull()["origins"];
    // The staged upload carried B's origin once more, yet there are still two: the repeat adds no
    // third.
    ASSERT_EQ(origins.size(), 2u);
    // B's origin has the earlier time, 1000 against 2000, but is second: origins come in the order
    // they arrived, not the order of capture.
    EXPECT_EQ(origins[1], (nlohmann::json{{"capturedAt", 1000},
                                          {"device", device_b},
                                          {"digest", on_a.digest},
                                          {"envelope", on_b.origin["origin"]}}));

    // A live copy does not join an event meant for the history only; the other way round it does.
    Upload history;
    history.history_only = true;
    upload(history);
    Upload live;
    live.digest = history.digest;
    // Had the live copy been joined to the history-only event, the other devices would not have
    // received it as a live one.
    EXPECT_EQ(upload(live)["duplicate"], false);
    Upload history_again;
    history_again.history_only = true;
    history_again.digest = live.digest;
    // Two events now share this digest, one for the history only and one live; the answer names
    // the live one.
    EXPECT_EQ(upload(history_again)["event"], live.id);

    // Past the window the same content is a new event, so it reaches the other devices again.
    client.set_clock_offset(window_ms + 1000);
    refresh_bearer(account);
    Upload next_day;
    next_day.digest = on_a.digest;
    auto later = upload(next_day);
    EXPECT_EQ(later["duplicate"], false);
    // The event must carry the new upload's id: an answer with A's id would mean the old event was
    // found again.
    EXPECT_EQ(later["event"], next_day.id);
}

TEST_F(EventsTest, ARetriedPublishMakesOneEvent) {
    Upload item;
    item.origin = origin_of(device_a, 5000);
    auto first = upload(item);
    // The same id gives the first answer unchanged, with "duplicate" still false. A different id
    // with the same digest would be told "duplicate" true.
    EXPECT_EQ(upload(item), first);
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "1");
    EXPECT_EQ(pull()["origins"].size(), 1u);
    Upload other_content = item;
    other_content.digest = random_digest();
    // An id stands for one content: reusing it with another digest is refused, neither answered as
    // a retry nor stored over the first.
    expect_refusal(call_sync(client, account, "publish", other_content.body(0)), 409, "EVENT_EXISTS");
}

TEST_F(EventsTest, ADeletedEventKeepsItsPlaceButNotItsContent) {
    Upload kept, gone;
    upload(kept);
    upload(gone);
    // The deletion is written straight into the database, so the test covers how the reads and
    // uploads treat a deleted event, not how one comes to be deleted.
    query_value(
        service(),
        "UPDATE sync_data.events SET deleted_at = 1 WHERE account_id = $1::uuid AND event_id = $2::uuid",
        {account.id, gone.id});
    auto pulled = pull();
    // "scanned" counts the deleted event and "through" moves past it, though "events" leaves it
    // out. A reader must therefore advance by "through", not by the last event it was given.
    EXPECT_EQ(pulled["scanned"], 2);
    EXPECT_EQ(pulled["through"], "2");
    ASSERT_EQ(pulled["events"].size(), 1u);
    EXPECT_EQ(pulled["events"][0]["id"], kept.id);
    EXPECT_EQ(sync("recent", {{"after", "0"}})["events"].size(), 1u);
    EXPECT_EQ(sync("part", {{"id", gone.id}, {"part", 0}}), (nlohmann::json{{"deleted", true}}));
    auto event = sync("event", {{"id", gone.id}});
    EXPECT_EQ(event["deleted"], true);
    EXPECT_FALSE(event.contains("inline"));
    // Its content is not a duplicate for anyone, and its own retry hears that it is deleted.
    Upload again;
    again.digest = gone.digest;
    EXPECT_EQ(upload(again)["duplicate"], false);
    // The retry has the id of the deleted event and is not turned into a new one, so a late retry
    // cannot bring the item back.
    EXPECT_EQ(upload(gone)["deleted"], true);
}

TEST_F(EventsTest, RecentListsTheLiveWindowNewestFirstInPages) {
    Upload old;
    upload(old);
    // Puts the first event, cursor 1, outside the window; the 25 that follow take cursors 2 to 26.
    client.set_clock_offset(window_ms + 1000);
    refresh_bearer(account);
    std::vector<std::string> ids;
    for (int n = 0; n < 25; ++n) {
        Upload item;
        upload(item);
        ids.push_back(item.id);
    }
    auto page = sync("recent", {{"after", "0"}});
    EXPECT_EQ(page["head"], "26");
    ASSERT_EQ(page["events"].size(), 20u);
    EXPECT_EQ(page["events"][0]["cursor"], "26");
    // Twenty to a page, newest first: 26 down to 7. "before" repeats the last cursor shown and is
    // exclusive in the next request, so no event appears twice.
    EXPECT_EQ(page["events"][19]["cursor"], "7");
    EXPECT_EQ(page["before"], "7");
    // The gap below the page holds the rest of the window, not the event older than it.
    auto gap = sync("recent", {{"after", "0"}, {"before", "7"}});
    // Cursors 6 down to 2: ids[0] has cursor 2, and cursor 1 is left out for its age.
    ASSERT_EQ(gap["events"].size(), 5u);
    EXPECT_EQ(gap["events"][0]["cursor"], "6");
    EXPECT_EQ(gap["events"][4]["id"], ids[0]);
    EXPECT_FALSE(gap.contains("before"));
    // Cursors 21 to 26. They fit in one page, so "after" is what limits the list here.
    EXPECT_EQ(sync("recent", {{"after", "20"}})["events"].size(), 6u);
    // The pull, which the history download reads, has them all.
    EXPECT_EQ(pull()["events"][0]["id"], old.id);
}

TEST_F(EventsTest, PullPagesEventsAndOriginsBelowTheReplyCap) {
    // The heaviest reply there can be: twenty events whose content travels inline, and origins
    // sealed as large as a client may send them.
    for (int n = 0; n < 21; ++n) {
        Upload item;
        item.text = envelope_text(16'384);
        // Each origin gets its own time, 1000 to 1020, so that the set below can tell all 21
        // apart.
        item.origin = origin_of(device_a, 1000 + n, 49'000);
        upload(item);
    }
    auto first = call_sync(client, account, "pull", {{"after", "0"}, {"originAfter", "0"}});
    ASSERT_EQ(first.status, 200);
    // The inline content alone takes 20 * 16,384 = 327,680 bytes of this cap, and the origins must
    // share what is left.
    EXPECT_LT(first.body.size(), 1'048'576u);
    auto page = first.json();
    EXPECT_EQ(page["scanned"], 20);
    EXPECT_EQ(page["through"], "20");
    for (const auto& event : page["events"]) EXPECT_EQ(event["inline"].get<std::string>().size(), 16'384u);
    auto origins = page["origins"].size();
    EXPECT_GE(origins, 5u);
    // The origins' 21 * 49,000 bytes and the inline content together exceed the cap, so the page
    // has to end before the last origin.
    EXPECT_LT(origins, 21u);
    // Origin cursors start at 1 without gaps, so the number of origins sent is also the last
    // cursor.
    EXPECT_EQ(page["originThrough"], std::to_string(origins));

    std::set<std::int64_t> seen;
    std::string origin_after = "0";
    // At most 21 rounds, enough even at one origin a page. If "originThrough" stopped moving, the
    // loop would still end and the count after it would fail.
    for (int round = 0; round < 21 && origin_after != "21"; ++round) {
        // Starting after event 20 leaves a single event in each reply, so nearly all the room goes
        // to origins.
        auto next = pull("20", origin_after);
        for (const auto& origin : next["origins"]) seen.insert(origin["capturedAt"].get<std::int64_t>());
        origin_after = next["originThrough"];
    }
    EXPECT_EQ(seen.size(), 21u);
    auto last = pull("20", origin_after);
    EXPECT_EQ(last["scanned"], 1);
    EXPECT_EQ(last["origins"], nlohmann::json::array());
    // With no origins left, the cursor stays where the reader was and does not fall back to "0".
    EXPECT_EQ(last["originThrough"], "21");
    // An envelope just above the inline limit goes by parts.
    Upload larger;
    larger.text = envelope_text(16'385);
    upload(larger);
    EXPECT_FALSE(sync("event", {{"id", larger.id}}).contains("inline"));
}

TEST_F(EventsTest, RefusesUploadsNoClientWouldSend) {
    Upload good;
    // Each case starts from a fresh copy of a valid body and changes what its name says, so the
    // refusal can be put down to that change.
    auto with = [&](const char* member, const nlohmann::json& value) {
        auto body = good.body(0);
        body[member] = value;
        return body;
    };
    auto without = [&](const char* member) {
        auto body = good.body(0);
        body.erase(member);
        return body;
    };
    struct Case {
        const char* id;
        const char* action;
        nlohmann::json data;
    } cases[] = {
        {"publish-of-two-parts", "publish", with("parts", 2)},
        {"publish-part-1", "publish", with("part", 1)},
        {"stage-of-one-part", "stage", good.body(0)},
        {"stage-of-129-parts", "stage", with("parts", 129)},
        {"part-beyond-parts", "stage",
         [&] {
             // Two parts have the indexes 0 and 1, so index 2 is the first one out of range.
             auto body = with("parts", 2);
             body["part"] = 2;
             return body;
         }()},
        {"no-digest", "publish", without("digest")},
        {"upper-case-digest", "publish", with("digest", std::string(64, 'A'))},
        {"short-digest", "publish", with("digest", std::string(63, 'a'))},
        {"id-not-a-uuid", "publish", with("id", "item-1")},
        {"device-number", "publish", with("device", 7)},
        {"history-only-text", "publish", with("historyOnly", "false")},
        {"parts-fraction", "publish", with("parts", 1.5)},
        {"data-empty", "publish", with("data", "")},
        {"data-not-ascii", "publish", with("data", "\xc3\xa9")},
        {"data-with-backslash", "publish", with("data", "AAAA\\AAAA")},
        {"data-with-many-quotes", "publish", with("data", std::string(11, '"'))},
        {"data-too-long", "publish", with("data", std::string(part_bytes + 1, 'A'))},
        {"extra-member", "publish", with("fingerprint", "x")},
        {"origin-without-its-time", "publish", with("origin", sample_envelope())},
        {"origin-time-zero", "publish",
         [&] {
             auto body = good.body(0);
             body.update(origin_of(device_a, 0));
             return body;
         }()},
        {"origin-too-large", "publish",
         [&] {
             auto body = good.body(0);
             // Only 200 bytes above the 49,000 that the paging test has accepted, so the limit
             // lies between the two.
             body.update(origin_of(device_a, 1, 49'200));
             return body;
         }()},
        {"commit-without-digest", "commit", {{"historyOnly", false}, {"id", good.id}}},
        {"pull-after-number", "pull", {{"after", 0}, {"originAfter", "0"}}},
        {"pull-after-negative", "pull", {{"after", "-1"}, {"originAfter", "0"}}},
        {"pull-after-plus", "pull", {{"after", "+1"}, {"originAfter", "0"}}},
        {"pull-after-too-large", "pull", {{"after", "9223372036854775808"}, {"originAfter", "0"}}},
        {"pull-without-origin-after", "pull", {{"after", "0"}}},
        {"recent-extra", "recent", {{"after", "0"}, {"limit", 5}}},
        {"part-without-index", "part", {{"id", good.id}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        expect_refusal(call_sync(client, account, c.action, c.data), 400, "INVALID_ARGUMENTS");
    }
    // The refused requests must leave no trace: no cursor used and no bytes counted, the staged
    // cases included.
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "0");
    EXPECT_EQ(stored_bytes(), "0");
}

TEST_F(EventsTest, UploadsCountAgainstTheAccountsQuota) {
    client.hook("quota", {{"account", account.id}, {"bytes", 1000}});
    Upload small;
    upload(small);
    Upload large;
    large.text = envelope_text(part_bytes + 1);
    // The quota is checked as parts are staged, not left to the commit: 200 bytes are used, and a
    // first part of 524,288 goes far beyond 1000.
    expect_refusal(call_sync(client, account, "stage", large.body(0)), 507, "QUOTA_REACHED");
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], "1");
    EXPECT_EQ(stored_bytes(), std::to_string(small.text.size()));
}

// Many devices commit at the same moment through both gateways while readers pull from cursor 0
// over and over: every reader sees every event once, in cursor order with no gap.
TEST_F(EventsTest, ConcurrentCommitsReachEveryReaderExactlyOnce) {
    constexpr int writers = 12;
    constexpr int per_writer = 15;
    constexpr int readers = 4;
    const std::size_t gateways = service().urls.size();
    std::atomic<int> writing{writers};
    // Sized before the threads start, so each writes its own slots without a lock: writer 2's item
    // 3 goes to slot 2 * 15 + 3 = 33.
    std::vector<std::string> written(writers * per_writer);
    std::vector<std::vector<std::string>> read(readers);
    // Slots 0 to 11 belong to the writers and 12 to 15 to the readers. Threads note trouble here
    // and the test checks it after the joins.
    std::vector<std::string> problems(writers + readers);

    // Holds all 16 threads until each has built its client, so that the commits and pulls really
    // overlap.
    std::barrier start(writers + readers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            ServiceClient own(service(), static_cast<std::size_t>(w) % gateways);
            start.arrive_and_wait();
            for (int n = 0; n < per_writer; ++n) {
                Upload item;
                // Every third one in parts, so commits of both kinds interleave.
                if (n % 3 == 2) item.text = envelope_text(part_bytes + 100);
                std::string last;
                for (std::size_t p = 0; p < item.parts(); ++p) {
                    auto reply =
                        call_sync(own, account, item.parts() == 1 ? "publish" : "stage", item.body(p));
                    if (reply.status != 200) problems[w] = reply.body + reply.error;
                }
                if (item.parts() > 1) {
                    auto reply =
                        call_sync(own, account, "commit",
                                  {{"digest", item.digest}, {"historyOnly", false}, {"id", item.id}});
                    if (reply.status != 200) problems[w] = reply.body + reply.error;
                }
                written[static_cast<std::size_t>(w * per_writer + n)] = item.id;
            }
            // Runs once the writer's last item is answered. The loop above has no early return,
            // even after a failed call: a writer that left without counting down would keep the
            // readers pulling forever.
            --writing;
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            ServiceClient own(service(), static_cast<std::size_t>(r) % gateways);
            start.arrive_and_wait();
            std::string after = "0";
            std::int64_t last_cursor = 0;
            // Pulls until the writers are done and a pull after that reached the end.
            for (bool finished = false; !finished;) {
                // Must be read before the pull. Read afterwards, it could turn 0 because of a
                // commit made just after the pull, and the reader would stop without that event.
                bool done_before = writing.load() == 0;
                auto reply = call_sync(own, account, "pull", {{"after", after}, {"originAfter", "0"}});
                if (reply.status != 200) {
                    problems[writers + r] = reply.body + reply.error;
                    return;
                }
                auto page = reply.json();
                for (const auto& event : page["events"]) {
                    auto cursor = std::stoll(event["cursor"].get<std::string>());
                    // Catches a skipped cursor, a repeated one and one out of order. Moving
                    // last_cursor on regardless keeps one gap from being reported again at each
                    // later event.
                    if (cursor != last_cursor + 1)
                        problems[writers + r] = "a gap before " + std::to_string(cursor);
                    last_cursor = cursor;
                    read[r].push_back(event["id"]);
                }
                after = page["through"];
                // A page of 20 may have more behind it. The 180 events could fill nine pages
                // exactly, and then a tenth, empty pull is what ends the loop.
                finished = done_before && page["scanned"].get<int>() < 20;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& problem : problems) EXPECT_EQ(problem, "");

    std::vector<std::string> expected = written;
    // Which writer commits first differs from run to run, so ids are compared sorted. Sorting
    // keeps repeats, so an event read twice or missed still fails; the order itself was checked by
    // the cursors.
    std::sort(expected.begin(), expected.end());
    for (int r = 0; r < readers; ++r) {
        SCOPED_TRACE(r);
        auto got = read[r];
        EXPECT_EQ(got.size(), expected.size());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    // 12 * 15 = 180: no cursor was spent on anything but the written items.
    EXPECT_EQ(sync("head", nlohmann::json::object())["cursor"], std::to_string(writers * per_writer));
}

}  // namespace
}  // namespace quorvel::sync::testing
