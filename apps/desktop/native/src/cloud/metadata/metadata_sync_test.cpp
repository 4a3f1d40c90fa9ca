/*
 * Drives sync_metadata with scripted replies in place of a service. Each test queues the replies
 * it expects to be used, runs the stage and then compares the recorded calls, the error text, the
 * page events or the saved scan position. The scripted entities are really sealed with the
 * session's key, so the code that opens them runs as it does in the program. As the session is
 * temporary, the begin, put and finish requests of the stage stay out of reach here.
 */
#include "cloud/metadata/metadata_sync.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "cloud/metadata/metadata_test_support.hpp"
#include "store_fixture.hpp"

namespace quorvel::desktop::cloud {
namespace {

// A temporarily connected device: every metadata call is a signed grant request, answered here
// from a script, so the stage's answers to replies of any shape can be watched.
class MetadataSyncTest : public testing::MetadataFixture {
  public:
    void SetUp() override {
        // The base must run first: it starts the program and takes the guard that runtime()
        // dereferences.
        MetadataFixture::SetUp();
        runtime().session.temporary = TemporaryGrant{"grant-7", "t", "s", 4'000'000'000'000, 2};
        runtime().signed_grant_request = [this](CloudRuntime&, std::string_view channel,
                                                std::string_view action,
                                                const JsonValue& data) -> Result<JsonValue> {
            // Recorded before the script is looked at, so a request without a reply shows up as
            // well. A first pull reads: metadata pull {"after":"0"}.
            calls.push_back(std::string(channel) + " " + std::string(action) + " " + compact_json(data));
            // An empty script is a failure, so one request more than a test expects ends the stage
            // with an error instead of passing unseen.
            if (replies.empty()) return fail("no reply scripted");
            JsonValue reply = std::move(replies.front());
            replies.pop_front();
            return reply;
        };
        scope = format_account_scope(runtime());
    }

    Result<std::vector<JsonValue>> sync() {
        return sync_metadata(*desk.app().cloud_state(), runtime(), desk.state());
    }
    static JsonValue reply(bool initialized, JsonValue changes = JsonValue::array()) {
        return JsonValue{
            {"initialized", initialized}, {"initializer", testing::operation}, {"changes", changes}};
    }
    // Favourite records of `count` items this device lacks, in cursor order from 1.
    JsonValue missing_favourites(int count) {
        JsonValue changes = JsonValue::array();
        for (int i = 1; i <= count; ++i) {
            // The number is padded with zeros to 64 digits, so item 7 is 63 zeros and a 7; the
            // extra byte holds the terminator.
            char fingerprint[65];
            std::snprintf(fingerprint, sizeof fingerprint, "%064d", i);
            // A prefix of 24 characters and 12 padded digits make 36, plus the terminator. Each
            // entity thus has an operation of its own.
            char op[37];
            std::snprintf(op, sizeof op, "0b6f1c2e-4d5a-4e8f-9a1b-%012d", i);
            JsonValue entity = sealed(SharedRecord{1, fingerprint, true, {}, false, ""},
                                      *metadata_entity_id(runtime().session.owner,
                                                          SharedRecord{1, fingerprint, true, {}, false, ""},
                                                          *runtime().session.key),
                                      op);
            // Replaces the fixed cursor that sealed() sets, so the last entity of a page of 100
            // carries "100", the value the scan saves.
            entity["cursor"] = std::to_string(i);
            changes.push_back(std::move(entity));
        }
        return changes;
    }
    // Counts since the program started, so a test compares the number before and after a pass.
    std::size_t page_events() { return desk.world().shell.count("history_changed"); }

    std::deque<JsonValue> replies;
    std::vector<std::string> calls;
    std::string scope;
};

TEST_F(MetadataSyncTest, OnATemporaryConnectionOnlyPullsAreSentAndNothingIsPutOrFinished) {
    // Even named initializer, with a change queued, the device only pulls.
    {
        // The inner block releases this lock before sync(), because the stage takes it itself for
        // each store call.
        auto app = desk.state().runtime->lock();
        (void)(*app)->store.use([&](HistoryStore& s) {
            quorvel::testing::set_sync_state_row(s, "metadata-ready:" + scope, "1");
            quorvel::testing::insert_shared_change(s, testing::operation, scope, "groups", 0,
                                                   serialize_shared_payload(testing::group_list()), 0);
            return Status{};
        });
    }
    // One reply is enough only if the pull is the sole request; a begin or a put would find the
    // script empty and fail the stage.
    replies = {reply(false)};
    const std::size_t events = page_events();
    auto done = sync();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->empty());
    EXPECT_EQ(calls, std::vector<std::string>{R"(metadata pull {"after":"0"})"});
    // Nothing new: the page hears nothing.
    EXPECT_EQ(page_events(), events);
}

TEST_F(MetadataSyncTest, RepliesOfTheWrongShapeEndTheStage) {
    struct Case {
        const char* what;
        std::function<std::deque<JsonValue>(MetadataSyncTest&)> replies;
        std::string_view error;
    };
    const Case cases[] = {
        {"a pull without changes",
         [](MetadataSyncTest&) { return std::deque<JsonValue>{JsonValue::object()}; },
         metadata_text::bad_changes},
        {"changes that are no list",
         [](MetadataSyncTest&) {
             return std::deque<JsonValue>{JsonValue{{"initialized", true}, {"changes", JsonValue::object()}}};
         },
         metadata_text::bad_changes},
        {"a scan page without changes",
         [](MetadataSyncTest& t) {
             // The first reply brings one favourite without its item, which gives the scan
             // something unmatched; without it the second pull would not be sent. The empty
             // JsonValue is null, so it is refused for being no object.
             return std::deque<JsonValue>{reply(true, t.missing_favourites(1)), JsonValue{}};
         },
         metadata_text::bad_scan_changes},
        {"a full scan page whose last entity has no cursor",
         [](MetadataSyncTest& t) {
             // The page has to be full, since the last cursor is read only at 100 entities.
             JsonValue page = t.missing_favourites(100);
             page.back().erase("cursor");
             return std::deque<JsonValue>{reply(true, t.missing_favourites(1)), reply(true, page)};
         },
         metadata_text::scan_cursor_missing},
    };
    // The cases share one fixture and its store. A scan that fails sets no pause, which is why the
    // last case can scan right after the one before it.
    for (const Case& c : cases) {
        replies = c.replies(*this);
        auto done = sync();
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().message, c.error) << c.what;
    }
}

TEST_F(MetadataSyncTest, AFullScanPageGoesOnAtOnceAndAShortOneEndsTheScan) {
    const JsonValue page = missing_favourites(100);
    // The first reply answers the main pull and the second the scan, which starts at "0" and meets
    // the same 100 entities.
    replies = {reply(true, page), reply(true, page)};
    ASSERT_TRUE(sync());
    ASSERT_TRUE(runtime().metadata_cache);
    EXPECT_EQ(runtime().metadata_cache->after, "100");
    EXPECT_EQ(runtime().metadata_cache->scope, scope);

    // The next pass: the main pull from the cursor, and the scan from where it stopped, no pause.
    calls.clear();
    replies = {reply(true), reply(true, missing_favourites(3))};
    ASSERT_TRUE(sync());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], R"(metadata pull {"after":"100"})");
    // Both calls ask after "100", but from different places: the first from the cursor in the
    // store, this one from the scan position in memory.
    EXPECT_EQ(calls[1], R"(metadata pull {"after":"100"})");
    EXPECT_FALSE(runtime().metadata_cache);

    // The one after that waits the pause out; then the scan starts again from the beginning.
    calls.clear();
    // The short page ended the scan and started the pause. With a single reply scripted, a scan
    // that came too early would fail the pass.
    replies = {reply(true)};
    ASSERT_TRUE(sync());
    EXPECT_EQ(calls.size(), 1u);
    // Advancing by exactly the pause is enough, because the scan is held back only while the time
    // is less than the due time.
    desk.world().clock.advance(metadata_scan_pause);
    calls.clear();
    replies = {reply(true), reply(true)};
    ASSERT_TRUE(sync());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], R"(metadata pull {"after":"0"})");

    // A scan of another account's scope is not carried on.
    runtime().metadata_cache = MetadataScanPosition{"elsewhere", "55"};
    // The foreign position is dropped and the scan counts as new, so the pause has to be over
    // before the second call can appear.
    desk.world().clock.advance(metadata_scan_pause);
    calls.clear();
    replies = {reply(true), reply(true)};
    ASSERT_TRUE(sync());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], R"(metadata pull {"after":"0"})");
}

TEST_F(MetadataSyncTest, AFailedHolderOfTheDataLockEndsTheStageBeforeAnyRequest) {
    try {
        // The exception has to leave this scope while the guard is alive; that is what marks the
        // lock as failed for later users.
        auto held = desk.state().runtime->lock();
        throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
    // A reply stands ready, so the failure below cannot come from an empty script.
    replies = {reply(true)};
    auto done = sync();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, lock_text::data);
    // The stage reads its cursor from the store before the first pull, so the failed lock stops it
    // there.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace quorvel::desktop::cloud
