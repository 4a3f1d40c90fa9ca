/*
 * Runs capture origins through the history store of a started desktop: an item is sealed with
 * seal_origin, entry_of reshapes the result into a pull entry, and open_origins checks and records
 * it. The tests then read the sync state directly, where an origin sits under "origin:", the
 * account scope and the fingerprint, and the cursor under "origin-cursor:" and the scope. Between
 * them they cover a full round trip, entries altered in different ways, and the limits on a
 * temporary connection.
 */
#include "cloud/origin/capture_origins.hpp"

#include <gtest/gtest.h>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_test_support.hpp"
#include "quorvel/model/capture_origin.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using desktop::testing::Desktop;

class CaptureOriginsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The helpers and the sealing calls all go through desk.state(), so a desktop that does
        // not start ends the setup here with its error output.
        ASSERT_TRUE(desk.start({"quorvel", "--background"})) << desk.world().error_output();
        runtime.emplace(fixture.make_runtime(testing::enabled_session()));
        item.fingerprint = std::string(64, 'f');
        item.created_at = 1'700'000'000'123;
        item.device = "desk";
        item.source = "Editor";
        item.source_id = "editor.exe";
    }

    // A failed read and an absent key both come back as nullopt.
    std::optional<std::string> state_of(const std::string& key) {
        auto locked = desk.state().runtime->lock();
        auto value = (*locked)->store.use([&](HistoryStore& store) { return get_sync_state(store, key); });
        return value ? *value : std::nullopt;
    }
    void set_state(const std::string& key, const std::string& value) {
        auto locked = desk.state().runtime->lock();
        ASSERT_TRUE(
            (*locked)->store.use([&](HistoryStore& store) { return set_sync_state(store, key, value); }));
    }
    std::string scope() { return format_account_scope(*runtime); }

    // The pull reply's entry for a sealed origin, as the service hands it back.
    JsonValue entry_of(const JsonValue& sealed, const std::string& digest) {
        // All three sealed members must be present: the empty object that a temporary connection
        // may get has none to rename.
        return JsonValue{{"digest", digest},
                         {"envelope", sealed["origin"]},
                         {"capturedAt", sealed["originAt"]},
                         {"device", sealed["originDevice"]}};
    }

    Desktop desk;
    testing::CloudFixture fixture;
    std::optional<CloudRuntime> runtime;
    ClipboardItem item;
};

TEST_F(CaptureOriginsTest, ASealedOriginOpensOnTheSameAccountAndIsRecordedWithItsCursor) {
    auto digest = content_digest(*runtime, item.fingerprint);
    ASSERT_TRUE(digest);
    auto sealed = seal_origin(*runtime, desk.state(), item, *digest);
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ((*sealed)["originAt"], item.created_at);
    EXPECT_EQ((*sealed)["originDevice"], runtime->session.device);
    EXPECT_TRUE((*sealed)["origin"].is_object());

    // The cursor is text and is stored as received: "+42" keeps its sign.
    JsonValue reply{{"origins", JsonValue::array({entry_of(*sealed, *digest)})}, {"originThrough", "+42"}};
    ASSERT_TRUE(open_origins(*runtime, desk.state(), reply));
    EXPECT_EQ(state_of("origin-cursor:" + scope()), "+42");
    auto recorded = state_of("origin:" + scope() + ":" + item.fingerprint);
    ASSERT_TRUE(recorded);
    auto origin = parse_capture_origin(*recorded);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->device_id, runtime->session.device);
    EXPECT_EQ(origin->source_id, "editor.exe");

    // A recorded origin is what the next upload of the content carries.
    item.created_at += 5'000;
    // The item now says 1'700'000'005'123, yet the seal must still carry 1'700'000'000'123, the
    // time recorded by open_origins above.
    auto again = seal_origin(*runtime, desk.state(), item, *digest);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["originAt"], item.created_at - 5'000);
}

TEST_F(CaptureOriginsTest, AnEntryThatDoesNotHoldChangesNothingAfterIt) {
    auto digest = *content_digest(*runtime, item.fingerprint);
    JsonValue sealed = *seal_origin(*runtime, desk.state(), item, digest);
    struct Case {
        const char* name;
        std::function<void(JsonValue&)> change;
        std::string error;
    };
    // Each change starts from a good entry. The fraction case keeps the value, since
    // 1'700'000'000'123 is exact as a double, and alters only the JSON number type. The time and
    // device cases disagree with what was sealed inside. In the last case the envelope does not
    // open at all under the changed digest, hence the different error text.
    const std::vector<Case> cases{
        {"a time with a fraction",
         [](JsonValue& e) { e["capturedAt"] = e["capturedAt"].get<double>() + 0.0; }, "来源信息校验失败"},
        {"another time", [](JsonValue& e) { e["capturedAt"] = e["capturedAt"].get<std::int64_t>() + 1; },
         "来源信息校验失败"},
        {"another device", [](JsonValue& e) { e["device"] = "00000000-0000-4000-8000-000000000000"; },
         "来源信息校验失败"},
        {"no digest", [](JsonValue& e) { e.erase("digest"); }, "来源标识缺失"},
        {"the digest of another content",
         [&](JsonValue& e) {
             // Sealed for that digest, so that it opens, but naming another fingerprint inside.
             ClipboardItem other = item;
             other.fingerprint = std::string(64, 'e');
             e = entry_of(*seal_origin(*runtime, desk.state(), other, digest), digest);
         },
         "来源信息校验失败"},
        {"sealed for another entity", [](JsonValue& e) { e["digest"] = std::string(64, '0'); },
         "恢复密钥不匹配或内容已损坏"},
    };
    // The cases share one store, so the cursor "7" of a wrongly accepted entry would still be
    // there to fail the later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue entry = entry_of(sealed, digest);
        c.change(entry);
        JsonValue reply{{"origins", JsonValue::array({entry})}, {"originThrough", "7"}};
        auto opened = open_origins(*runtime, desk.state(), reply);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, c.error);
        EXPECT_EQ(state_of("origin-cursor:" + scope()), std::nullopt);
    }
    // Without origins the reply changes nothing, whatever its cursor; a cursor that is no number fails.
    EXPECT_TRUE(open_origins(*runtime, desk.state(), JsonValue{{"originThrough", "x"}}));
    EXPECT_FALSE(open_origins(*runtime, desk.state(),
                              JsonValue{{"origins", JsonValue::array()}, {"originThrough", "x"}}));
    EXPECT_EQ(state_of("origin-cursor:" + scope()), std::nullopt);
}

TEST_F(CaptureOriginsTest, ATemporaryConnectionSpeaksOnlyForItsOwnCaptures) {
    // Captured by another device and earlier than the item, at 1'600'000'000'000 against
    // 1'700'000'000'123.
    CaptureOrigin elsewhere{
        1,       item.fingerprint, 1'600'000'000'000, "00000000-0000-4000-8000-0000000000aa", "phone",
        "Notes", "notes"};
    runtime->session.temporary = TemporaryGrant{"grant-1", "t", "s", 1'900'000'000'000, 2};
    const std::string digest = *content_digest(*runtime, item.fingerprint);
    // With nothing recorded for the fingerprint, this device's own capture is the best known
    // origin, so it is sealed even under a grant.
    EXPECT_TRUE(seal_origin(*runtime, desk.state(), item, digest)->contains("origin"));
    set_state("origin:" + scope() + ":" + item.fingerprint, serialize_capture_origin(elsewhere));
    // The record now names another device, so the call succeeds with an empty object and there is
    // no origin to publish.
    EXPECT_EQ(*seal_origin(*runtime, desk.state(), item, digest), JsonValue::object());
    // A recorded origin that does not read is an error, not a reason to speak for this device.
    set_state("origin:" + scope() + ":" + item.fingerprint, "{not json");
    EXPECT_FALSE(seal_origin(*runtime, desk.state(), item, digest));
}

}  // namespace
}  // namespace quorvel::desktop::cloud
