// Receiving one pulled event on the running program, from a loopback service that answers "part":
// the live limits at their exact edges (what an event declares, its content inline, and the bytes
// that arrive part by part), and a history download that takes all of the largest number of parts
// in one pass, in order.
#include "cloud/sync/receive_event.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/envelope.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync/item_context.hpp"
#include "cloud/transport/testing/tls_server.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/sync_state.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;

constexpr double service_now = 1'765'000'000'000;

class ReceiveTest : public ::testing::Test {
  public:
    void SetUp() override {
        server.http().Post("/neondb/rest/v1/rpc/clipboard_sync_v3", [this](const httplib::Request& req,
                                                                           httplib::Response& res) {
            auto body = parse_json(req.body);
            std::lock_guard lock(mutex);
            if (!body || (*body)["p_action"] != "part") {
                res.status = 400;
                return;
            }
            const std::size_t index = (*body)["p_data"]["part"].get<std::size_t>();
            asked.push_back(index);
            if (index >= parts.size()) {
                res.status = 404;
                return;
            }
            res.set_content(compact_json(JsonValue{{"data", parts[index]}}), "application/json");
        });
        server.start();
        std::filesystem::create_directories(desk.data_folder());
        Secrets session = testing::enabled_session();
        session.environment = std::string(cloud_constants::environment);
        session.device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e";
        ASSERT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        options.cloud_endpoints = server.endpoints();
        ASSERT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
    }

    // A text item as another device seals it for the event `id`.
    static Result<std::string> sealed_text(CloudRuntime& runtime, const std::string& id, std::string text) {
        CapturePayload payload;
        payload.item.text = std::move(text);
        payload.item.kind = "text";
        return crypto::seal_envelope(*runtime.session.key, as_bytes(serialize_capture_payload(payload)),
                                     as_bytes(item_context(runtime, id)));
    }

    // A live event of another device whose sealed text comes inline, committed just now.
    static JsonValue live_event(CloudRuntime& runtime, const std::string& id, int n) {
        auto sealed = sealed_text(runtime, id, "received " + std::to_string(n));
        EXPECT_TRUE(sealed);
        return JsonValue{{"id", id},
                         {"cursor", std::to_string(n)},
                         {"device", "0b6f4c2e-1d3a-4e5f-8a9b-0c1d2e3f4a5b"},
                         {"committedAt", service_now},
                         {"parts", 1},
                         {"wireBytes", 100},
                         {"inline", sealed.value_or("")}};
    }

    // The feed read the service's clock a moment ago, so an event committed then is live; the pass
    // is not caught up, so nothing goes to the clipboard.
    static void live_feed(CloudRuntime& runtime) {
        runtime.recent.server_now = service_now;
        runtime.recent.received_at = runtime.services.clock->monotonic_now();
        runtime.caught_up = false;
        runtime.status.last_error.reset();
    }

    // The event was stored and marked as handled, or passed over as too large with its event.
    void expect_received(const std::string& scope, const std::string& id, bool received,
                         std::size_t notices_before) {
        EXPECT_EQ(stored(id), received);
        if (received) {
            EXPECT_TRUE(marker(scope, id));
            EXPECT_NE(marker(scope, id), "skipped:automatic-limit-5MiB");
            EXPECT_EQ(desk.world().shell.count("cloud_content_skipped"), notices_before);
        } else {
            EXPECT_EQ(marker(scope, id), "skipped:automatic-limit-5MiB");
            EXPECT_TRUE(desk.world().shell.pump_until(
                [&] { return desk.world().shell.count("cloud_content_skipped") == notices_before + 1; },
                std::chrono::seconds(60)));
        }
    }

    // The service answers `text` cut into `count` parts of about one size, and has been asked for
    // none yet.
    void serve_in_parts(const std::string& text, std::size_t count) {
        std::lock_guard lock(mutex);
        parts.clear();
        asked.clear();
        const std::size_t total = text.size();
        for (std::size_t i = 0; i < count; ++i)
            parts.push_back(text.substr(i * total / count, (i + 1) * total / count - i * total / count));
    }
    std::vector<std::size_t> asked_so_far() {
        std::lock_guard lock(mutex);
        return asked;
    }

    std::optional<std::string> marker(const std::string& scope, const std::string& id) {
        auto held = desk.state().runtime->lock();
        auto value = (*held)->store.use(
            [&](HistoryStore& s) { return get_sync_state(s, "event:" + scope + ":" + id); });
        return value ? *value : std::nullopt;
    }
    bool stored(const std::string& id) {
        auto held = desk.state().runtime->lock();
        return (*held)->store.use([&](HistoryStore& s) { return load_item(s, "cloud-" + id); }).has_value();
    }

    testing::TlsServer server;
    std::mutex mutex;
    std::vector<std::string> parts;  // what the service answers for each index
    std::vector<std::size_t> asked;  // the indices asked for, in order
    desktop::testing::Desktop desk;
};

TEST_F(ReceiveTest, TheDeclaredSizeAndThePartCountAtTheirEdges) {
    struct Case {
        const char* id;
        const char* member;
        JsonValue value;
        bool received;
        std::string_view error;  // the pass's failure, when it fails
    };
    const std::vector<Case> cases{
        {"size at the limit", "wireBytes", 5'242'880, true, ""},
        {"size one byte over", "wireBytes", 5'242'881, false, ""},
        {"size negative", "wireBytes", -1, false, ""},
        {"size not whole", "wireBytes", 1.5, false, ""},
        {"size missing", "wireBytes", nullptr, false, ""},
        {"128 parts", "parts", 128, true, ""},
        {"129 parts", "parts", 129, false, receive_text::bad_parts},
        {"no part", "parts", 0, false, receive_text::bad_parts},
    };
    auto cloud = desk.app().cloud_state();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ++n;
        const std::string id = "6a1e2d4c-0000-4000-8000-0000000000" + std::to_string(10 + n);
        const std::size_t notices = desk.world().shell.count("cloud_content_skipped");
        std::string scope;
        {
            auto held = cloud->runtime.lock();
            CloudRuntime& runtime = **held;
            live_feed(runtime);
            scope = format_account_scope(runtime);
            JsonValue event = live_event(runtime, id, n);
            if (c.value.is_null())
                event.erase(c.member);
            else
                event[c.member] = c.value;
            PassContext pass{*cloud, runtime, desk.state(), scope};
            Status done = receive_event(pass, event);
            if (!c.error.empty()) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().message, c.error);
                EXPECT_FALSE(marker(scope, id));
                EXPECT_FALSE(stored(id));
                continue;
            }
            ASSERT_TRUE(done) << done.error().message;
            EXPECT_EQ(runtime.status.last_error.has_value(), !c.received);
        }
        expect_received(scope, id, c.received, notices);
    }
}

// What arrives of a live event's parts is held to the live limit too, whatever the event declared:
// exactly the limit is received part by part, one byte more is passed over with its notice.
TEST_F(ReceiveTest, TheBytesFetchedForALiveEventAtTheirEdge) {
    const struct {
        const char* id;
        std::size_t bytes;  // of all its parts together
        bool received;
    } cases[] = {
        {"the limit", live_receive_limit_bytes, true},
        {"one byte more", live_receive_limit_bytes + 1, false},
    };
    constexpr std::size_t part_count = 10;
    auto cloud = desk.app().cloud_state();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ++n;
        const std::string id = "6a1e2d4c-0000-4000-8000-0000000002" + std::to_string(10 + n);
        const std::size_t notices = desk.world().shell.count("cloud_content_skipped");
        std::string scope;
        JsonValue event;
        {
            auto held = cloud->runtime.lock();
            CloudRuntime& runtime = **held;
            runtime.api_token = "bearer";
            runtime.api_token_until = runtime.services.clock->monotonic_now() + 1h;
            live_feed(runtime);
            scope = format_account_scope(runtime);
            // A sealed text grown to the exact size with the whitespace JSON allows.
            auto sealed = sealed_text(runtime, id, "fetched to the edge " + std::to_string(n));
            ASSERT_TRUE(sealed);
            ASSERT_LT(sealed->size(), c.bytes);
            serve_in_parts(std::string(c.bytes - sealed->size(), ' ') + *sealed, part_count);
            // The event says it is within the limit: only what arrives can tell.
            event = JsonValue{{"id", id},
                              {"cursor", std::to_string(n)},
                              {"device", "0b6f4c2e-1d3a-4e5f-8a9b-0c1d2e3f4a5b"},
                              {"committedAt", service_now},
                              {"parts", part_count},
                              {"wireBytes", live_receive_limit_bytes}};
        }
        // A part a pass, until the event is handled; the notice is the last pass's (the program's
        // own passes fail against this service between them).
        std::optional<std::string> notice;
        for (std::size_t pass_number = 0; pass_number <= part_count && !marker(scope, id); ++pass_number) {
            auto held = cloud->runtime.lock();
            (*held)->status.last_error.reset();
            PassContext pass{*cloud, **held, desk.state(), scope};
            Status done = receive_event(pass, event);
            ASSERT_TRUE(done) << done.error().message;
            notice = (*held)->status.last_error;
        }
        std::vector<std::size_t> in_order(part_count);
        for (std::size_t i = 0; i < part_count; ++i) in_order[i] = i;
        EXPECT_EQ(asked_so_far(), in_order);
        EXPECT_EQ(notice,
                  c.received ? std::nullopt : std::optional<std::string>(receive_text::skipped_notice));
        expect_received(scope, id, c.received, notices);
    }
}

TEST_F(ReceiveTest, AHistoryDownloadTakesAllOfTheLargestNumberOfPartsInOrder) {
    const struct {
        const char* id;
        std::size_t parts;
        bool received;
    } cases[] = {
        {"128 parts", 128, true},
        {"129 parts", 129, false},
        {"one part", 1, true},
    };
    auto cloud = desk.app().cloud_state();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ++n;
        const std::string id = "6a1e2d4c-0000-4000-8000-0000000001" + std::to_string(10 + n);
        auto locked = cloud->runtime.lock();
        ASSERT_TRUE(locked);
        std::optional<Guarded<CloudRuntime>::Guard> held(std::move(*locked));
        CloudRuntime& runtime = **held;
        runtime.api_token = "bearer";
        runtime.api_token_until = runtime.services.clock->monotonic_now() + 1h;
        runtime.caught_up = false;  // nothing goes to the clipboard

        CapturePayload payload;
        payload.item.kind = "text";
        payload.item.text = "received in parts " + std::to_string(n) + " " + std::string(2000, 'p');
        auto sealed =
            crypto::seal_envelope(*runtime.session.key, as_bytes(serialize_capture_payload(payload)),
                                  as_bytes(item_context(runtime, id)));
        ASSERT_TRUE(sealed);
        serve_in_parts(*sealed, c.parts);
        const JsonValue event{{"id", id},
                              {"cursor", std::to_string(n)},
                              {"device", "0b6f4c2e-1d3a-4e5f-8a9b-0c1d2e3f4a5b"},
                              {"parts", c.parts},
                              {"wireBytes", sealed->size()}};
        PassContext pass{*cloud, runtime, desk.state(), format_account_scope(runtime), true};
        Status done = receive_event(pass, event);
        held.reset();

        std::vector<std::size_t> in_order(c.received ? c.parts : 0);
        for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
        EXPECT_EQ(asked_so_far(), in_order);
        if (c.received) {
            ASSERT_TRUE(done) << done.error().message;
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, receive_text::bad_parts);
        }
        EXPECT_EQ(stored(id), c.received);
    }
}

}  // namespace
}  // namespace quorvel::desktop::cloud
