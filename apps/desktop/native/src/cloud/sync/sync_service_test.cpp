// Two whole programs on the fake platform, signed in to one account of the real sync service
// (started around the test by scripts/sync-service.sh): what one copies reaches the other through
// the sync pass, and faults of the service's replies are reported, store nothing and heal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "cloud/account/recovery_key_access.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/recent/recent_messages.hpp"
#include "cloud/session_file.hpp"
#include "cloud/sync/part_reader.hpp"
#include "cloud/sync/store_received.hpp"
#include "cloud/sync/sync_pass.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "images/image_codec.hpp"
#include "platform/api/clipboard.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/sync_outbox.hpp"
#include "quorvel/store/sync_state.hpp"
#include "quorvel/support/try.hpp"
#include "service_client.hpp"
#include "testing/desktop.hpp"

namespace quorvel::desktop::cloud {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Desktop;
using desktop::testing::json_of;
namespace service = sync::testing;

using testing::service_endpoints;

// An account signed in by code through the client's own transport.
struct SignedIn {
    std::string email;
    std::string owner;
    std::string cookie;
    std::string key = crypto::new_recovery_key();
};

SignedIn sign_in_by_code(service::ServiceClient& mail, std::string_view tag) {
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    CloudRuntime runtime = fixture.make_runtime(Secrets{}, service_endpoints());
    SignedIn account;
    account.email = service::unique_email(tag);
    EXPECT_TRUE(auth_request(runtime, "email-otp/send-verification-otp",
                             JsonValue{{"email", account.email}, {"type", "sign-in"}}));
    auto signed_in =
        auth_request(runtime, "sign-in/email-otp",
                     JsonValue{{"email", account.email}, {"otp", mail.latest_code(account.email)}});
    EXPECT_TRUE(signed_in) << (signed_in ? "" : signed_in.error().message);
    if (signed_in) {
        if (const std::string* id = string_member((*signed_in)["user"], "id")) account.owner = *id;
    }
    account.cookie = runtime.session.cookie;
    return account;
}

// One desktop of the account: the whole program with its session saved before it starts.
class Device {
  public:
    Device(const SignedIn& account, std::string device_id, std::shared_ptr<const SyncSteps> steps = nullptr)
        : device_id_(std::move(device_id)) {
        Secrets session;
        session.cookie = account.cookie;
        session.owner = account.owner;
        session.email = account.email;
        session.key = account.key;
        session.enabled = true;
        session.device = device_id_;
        session.environment = std::string(cloud_constants::environment);
        std::filesystem::create_directories(desk.data_folder());
        EXPECT_TRUE(write_secure_session(desk.world().files, desk.world().protection,
                                         desk.data_folder() / session_file_name, session));
        AppOptions options;
        options.cloud_endpoints = service_endpoints();
        options.cloud_sync_steps = std::move(steps);
        EXPECT_TRUE(desk.start({"quorvel", "--background"}, options)) << desk.world().error_output();
        scope_ = std::string(cloud_constants::environment) + ":" + account.owner;
    }

    void set_auto_receive(bool on) {
        auto runtime = desk.state().runtime->lock();
        ASSERT_TRUE(runtime);
        (*runtime)->settings.auto_receive_clipboard = on;
    }

    // Asks for a pass now and then (virtual time stands still, so only wake-ups start one) until
    // `done` holds, for at most a minute of real time.
    bool sync_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            (void)desk.call("cloud_sync_now");
            desk.world().shell.pump_until([] { return false; }, 100ms);
        }
        return done();
    }

    template <class Op>
    auto with_store(Op op) {
        auto runtime = desk.state().runtime->lock();
        EXPECT_TRUE(runtime);
        return (*runtime)->store.use(op);
    }

    std::optional<ClipboardItem> item_of(std::string_view fingerprint) {
        auto item = with_store([&](HistoryStore& store) -> Result<ClipboardItem> {
            auto id = find_item_by_fingerprint(store, fingerprint);
            if (!id) return std::unexpected(id.error());
            return load_item(store, *id);
        });
        return item ? std::optional(*item) : std::nullopt;
    }

    std::optional<std::string> sync_state(const std::string& key) {
        auto value = with_store([&](HistoryStore& store) { return get_sync_state(store, key); });
        return value ? *value : std::nullopt;
    }

    bool saw_auto_receive() {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        return runtime && (*runtime)->auto_receive_was_on && (*runtime)->caught_up;
    }

    CloudStatus status() {
        auto runtime = desk.app().cloud_state()->runtime.lock();
        return runtime ? (*runtime)->status : CloudStatus{};
    }

    const std::string& scope() const { return scope_; }
    const std::string& device_id() const { return device_id_; }

    Desktop desk;

  private:
    std::string device_id_;
    std::string scope_;
};

class SyncPassTest : public ::testing::Test {
  protected:
    SyncPassTest() : service_env(service::ServiceEnvironment::from_environment()), client(service_env) {}

    void SetUp() override {
        client.hook("faults", {{"rules", JsonValue::array()}});
        client.set_clock_offset(0);
    }
    void TearDown() override { client.hook("faults", {{"rules", JsonValue::array()}}); }

    std::string events_of(const SignedIn& account) {
        return service::query_value(
            service_env, "SELECT count(*) FROM sync_data.events WHERE account_id = $1", {account.owner});
    }
    std::string event_id_of(const SignedIn& account, const std::string& column_filter = "") {
        return service::query_value(service_env,
                                    "SELECT event_id::text FROM sync_data.events WHERE account_id = $1" +
                                        column_filter + " ORDER BY seq DESC LIMIT 1",
                                    {account.owner});
    }
    void faults(JsonValue rules) { client.hook("faults", {{"rules", std::move(rules)}}); }

    // Copies on `from` (a text of ASCII characters, or these formats) and passes there until the
    // account holds `events` events.
    ::testing::AssertionResult copy_and_upload(Device& from, const SignedIn& account, std::string_view text,
                                               std::string_view events = "1") {
        from.desk.world().clipboard.copy_text(std::u16string(text.begin(), text.end()));
        return uploaded(from, account, events, 60s);
    }
    ::testing::AssertionResult copy_and_upload(Device& from, const SignedIn& account,
                                               platform::fake::FormatContents formats,
                                               std::string_view events, std::chrono::seconds limit) {
        from.desk.world().clipboard.copy(std::move(formats));
        return uploaded(from, account, events, limit);
    }
    ::testing::AssertionResult uploaded(Device& from, const SignedIn& account, std::string_view events,
                                        std::chrono::seconds limit) {
        if (from.sync_until([&] { return events_of(account) == events; }, limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the account holds " << events_of(account) << " events, not " << events << ": "
               << from.status().last_error.value_or("(no error)");
    }

    // How many requests met a fault rule since the rules were set.
    int faults_taken() {
        return client.get("/_test/faults", {{"X-Quorvel-Admin-Token", service_env.admin_token}})
            .json()
            .value("taken", 0);
    }

    service::ServiceEnvironment service_env;
    service::ServiceClient client;
};

std::string marker_of(const platform::fake::FormatContents& contents) {
    auto found = contents.find(platform::format::event_marker);
    return found == contents.end() ? "" : std::string(as_text(found->second));
}

// A PNG of noise, which barely compresses: about width * height * 3.5 bytes (the opaque alpha
// channel packs away).
Bytes noise_png(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::mt19937 random(seed);
    Bytes pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = (i % 4 == 3) ? 255 : std::uint8_t(random());
    auto png = encode_png_limited(pixels, width, height);
    EXPECT_TRUE(png);
    return png ? *png : Bytes{};
}

std::size_t cached_parts(Device& device) {
    auto runtime = device.desk.app().cloud_state()->runtime.lock();
    if (!runtime) return 0;
    std::size_t parts = 0;
    for (const auto& [id, list] : (*runtime)->recent.content_cache) parts = std::max(parts, list.size());
    return parts;
}

Status download_history(Device& device) {
    auto& state = *device.desk.app().cloud_state();
    auto runtime = state.runtime.lock();
    if (!runtime) return fail("runtime lock");
    return request_history_download(state, **runtime, device.desk.state());
}

// What each pass leaves in the status (its progress text and notice) before the worker puts its
// own text there.
struct PassNotes {
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<std::string> notices;
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<std::string> taken_notices() {
        std::lock_guard lock(mutex);
        return notices;
    }
};

std::shared_ptr<const SyncSteps> steps_noting(std::shared_ptr<PassNotes> notes) {
    SyncSteps steps = default_sync_steps();
    steps.sync_pass = [notes](CloudState& state, CloudRuntime& runtime, const AppState& app) {
        Status pass = sync_task(state, runtime, app);
        std::lock_guard lock(notes->mutex);
        if (notes->states.empty() || notes->states.back() != runtime.status.state)
            notes->states.push_back(runtime.status.state);
        if (runtime.status.last_error) notes->notices.push_back(*runtime.status.last_error);
        return pass;
    };
    return std::make_shared<const SyncSteps>(steps);
}

// A copied text reaches the other desktop as the event's item with the first capture's origin;
// with automatic receiving on it goes onto the clipboard with the marker and is not sent again.
TEST_F(SyncPassTest, ATextCopiedOnOneDesktopIsStoredAndWrittenOnTheOther) {
    SignedIn account = sign_in_by_code(client, "pass-text");
    Device a(account, "0b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "0b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    b.set_auto_receive(true);
    // B is caught up and a pass has seen the setting before anything is copied: only what is
    // committed after that pass goes onto its clipboard.
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value() && b.saw_auto_receive(); }));

    const std::string fingerprint = text_fingerprint("shared across desks");
    ASSERT_TRUE(copy_and_upload(a, account, "shared across desks"));
    const std::string event_id = event_id_of(account);
    std::optional<ClipboardItem> sent = a.item_of(fingerprint);
    ASSERT_TRUE(sent);

    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint).has_value(); }))
        << b.status().last_error.value_or("");
    ClipboardItem received = *b.item_of(fingerprint);
    EXPECT_EQ(received.id, "cloud-" + event_id);
    EXPECT_EQ(received.source, sent->source);
    EXPECT_EQ(received.device, sent->device);
    EXPECT_EQ(received.created_at, sent->created_at);
    EXPECT_TRUE(b.sync_state("event:" + b.scope() + ":" + event_id));

    ASSERT_TRUE(b.sync_until([&] { return !marker_of(b.desk.world().clipboard.contents()).empty(); }));
    EXPECT_EQ(marker_of(b.desk.world().clipboard.contents()), R"({"event":")" + event_id + R"(","v":1})");
    // B's capture ignores its own write: a few more passes upload nothing.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.sync_until([] { return true; }));
    b.sync_until([] { return false; }, 3s);
    EXPECT_EQ(events_of(account), "1");

    // The event met again by a history download only moves the cursor.
    auto total = [&] {
        auto page = b.with_store([&](HistoryStore& store) { return search_history(store, HistoryQuery{}); });
        return page ? page->total : 0;
    };
    const std::uint64_t items = total();
    const std::size_t changes = b.desk.world().shell.count("history_changed");
    ASSERT_TRUE(
        b.with_store([&](HistoryStore& store) { return set_sync_state(store, "cursor:" + b.scope(), "0"); }));
    ASSERT_TRUE(download_history(b));
    ASSERT_TRUE(b.sync_until([&] { return !b.status().history_downloading; }));
    EXPECT_EQ(total(), items);
    EXPECT_EQ(b.item_of(fingerprint)->id, "cloud-" + event_id);
    EXPECT_NE(b.sync_state("cursor:" + b.scope()), "0");
    b.desk.world().shell.pump_until([] { return false; }, 200ms);
    EXPECT_EQ(b.desk.world().shell.count("history_changed"), changes);
}

// How each pass ended, and whether an upload of `waiting_text` was still queued when it did.
struct PassEnds {
    struct End {
        Status outcome;
        bool waiting = false;
    };
    std::mutex mutex;
    std::string waiting_text;
    std::vector<End> ends;
    void wait_for(std::string text) {
        std::lock_guard lock(mutex);
        waiting_text = std::move(text);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return ends.size();
    }
    End at(std::size_t index) {
        std::lock_guard lock(mutex);
        return ends.at(index);
    }
};

std::shared_ptr<const SyncSteps> steps_recording(std::shared_ptr<PassEnds> record) {
    SyncSteps steps = default_sync_steps();
    steps.sync_pass = [record](CloudState& state, CloudRuntime& runtime, const AppState& app) {
        Status pass = sync_task(state, runtime, app);
        std::string text;
        {
            std::lock_guard lock(record->mutex);
            text = record->waiting_text;
        }
        bool waiting = false;
        if (auto locked = app.runtime->lock()) {
            auto next = (*locked)->store.use(
                [&](HistoryStore& store) { return next_sync_outbox(store, format_account_scope(runtime)); });
            waiting = !text.empty() && next && *next && (*next)->payload.find(text) != std::string::npos;
        }
        std::lock_guard lock(record->mutex);
        record->ends.push_back({pass, waiting});
        return pass;
    };
    return std::make_shared<const SyncSteps>(steps);
}

// The user copies on B while B receives A's item: B's own copy, still waiting for its upload,
// keeps the clipboard, stays in the history beside the received item and goes up after it.
TEST_F(SyncPassTest, ALocalCopyWaitingForItsUploadKeepsTheClipboardOverAReceivedItem) {
    SignedIn account = sign_in_by_code(client, "pass-local-copy");
    Device a(account, "2c7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    auto record = std::make_shared<PassEnds>();
    Device b(account, "2c7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02", steps_recording(record));
    b.set_auto_receive(true);

    // B's pass has stored A's item and asks the service whether a newer one came before it writes
    // it to the clipboard; that question waits (until the rules change) while the user copies on
    // B. Should the machine be so slow that the question outlasts the client's own time limit, the
    // pass fails before it decides and the round is made again with new copies: a slow machine
    // makes the test longer, never hollow.
    std::vector<std::string> failed;
    bool decided = false;
    for (int round = 1; round <= 3 && !decided; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(b.sync_until([&] {
            return events_of(account) == std::to_string(2 * round - 2) && b.status().last_success &&
                   b.saw_auto_receive();
        }));
        const std::string sent = "sent from A " + std::to_string(round);
        const std::string copied = "copied on B meanwhile " + std::to_string(round);
        ASSERT_TRUE(copy_and_upload(a, account, sent, std::to_string(2 * round - 1)));
        faults(JsonValue::array({{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"},
                                  {"action", "head"},
                                  {"delayMs", 300'000},
                                  {"times", 1}}}));
        (void)b.desk.call("cloud_sync_now");
        ASSERT_TRUE(b.desk.world().shell.pump_until([&] { return faults_taken() == 1; }, 60s))
            << b.status().last_error.value_or("");
        // The held pass is the next to end.
        const std::size_t held = record->count();
        ASSERT_TRUE(b.item_of(text_fingerprint(sent)));
        record->wait_for(copied);
        b.desk.world().clipboard.copy_text(std::u16string(copied.begin(), copied.end()));
        const platform::fake::FormatContents local = b.desk.world().clipboard.contents();
        const std::string local_fingerprint = text_fingerprint(copied);
        ASSERT_TRUE(
            b.desk.world().shell.pump_until([&] { return b.item_of(local_fingerprint).has_value(); }, 60s));
        faults(JsonValue::array());
        ASSERT_TRUE(b.desk.world().shell.pump_until([&] { return record->count() > held; }, 120s));
        const PassEnds::End end = record->at(held);
        if (!end.outcome) {
            failed.push_back(end.outcome.error().message);
            continue;
        }
        decided = true;
        // It decided with the local copy queued, and left the clipboard to it.
        EXPECT_TRUE(end.waiting);

        // The local copy goes up in a later pass: both items in B's history.
        ASSERT_TRUE(b.sync_until([&] { return events_of(account) == std::to_string(2 * round); }, 120s))
            << b.status().last_error.value_or("");
        EXPECT_EQ(b.desk.world().clipboard.contents(), local);
        std::optional<ClipboardItem> kept = b.item_of(local_fingerprint);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->text, copied);
        std::optional<ClipboardItem> received = b.item_of(text_fingerprint(sent));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->text, sent);
        EXPECT_NE(received->id, kept->id);
        ASSERT_TRUE(a.sync_until([&] { return a.item_of(local_fingerprint).has_value(); }))
            << a.status().last_error.value_or("");
    }
    EXPECT_TRUE(decided) << "no pass decided on the received item with the local copy queued: "
                         << ::testing::PrintToString(failed);
    EXPECT_TRUE(b.desk.world().clipboard.writes().empty());
}

TEST_F(SyncPassTest, WithAutomaticReceivingOffNothingIsWrittenToTheClipboard) {
    SignedIn account = sign_in_by_code(client, "pass-off");
    Device a(account, "1b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "1b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    const std::string fingerprint = text_fingerprint("history only here");
    ASSERT_TRUE(copy_and_upload(a, account, "history only here"));
    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint).has_value(); }));
    EXPECT_TRUE(b.desk.world().clipboard.writes().empty());
}

// Sealed content or origins that do not open, and parts that do not arrive whole, each fail the
// pass with their text and store nothing; once the fault is gone the item arrives.
TEST_F(SyncPassTest, FaultyRepliesStoreNothingAndTheItemArrivesOnceTheyAreGone) {
    const std::string sync_path = "/neondb/rest/v1/rpc/clipboard_sync_v3";
    auto is = [](std::string text) { return [text](const std::string& error) { return error == text; }; };
    auto starts = [](std::string head) {
        return [head](const std::string& error) { return error.rfind(head, 0) == 0; };
    };
    struct Case {
        const char* name;
        bool large;  // a text too long to travel inline: its content comes as a part
        JsonValue rule;
        std::function<bool(const std::string&)> matches;  // the pass's failure
    };
    const std::vector<Case> cases{
        {"tampered envelope",
         false,
         {{"path", sync_path}, {"action", "recent"}, {"tamper", "inline"}},
         is("恢复密钥不匹配或内容已损坏")},
        {"tampered origin",
         false,
         {{"path", sync_path}, {"action", "pull"}, {"tamper", "ciphertext"}},
         is("恢复密钥不匹配或内容已损坏")},
        {"truncated part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"truncate", 40}},
         starts("transfer closed")},
        {"shortened part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"shorten", "data"}},
         is("密文格式无效")},
        {"flipped part",
         true,
         {{"path", sync_path}, {"action", "part"}, {"flip", 200}},
         [](const std::string& error) { return !error.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn account = sign_in_by_code(client, "pass-fault");
        Device a(account, "2b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        Device b(account, "2b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
        ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
        std::string text = "fault " + std::string(c.name);
        if (c.large) text += std::string(20'000, 'x');
        ASSERT_TRUE(copy_and_upload(a, account, text));

        faults(JsonValue::array({c.rule}));
        ASSERT_TRUE(b.sync_until([&] { return c.matches(b.status().last_error.value_or("")); }))
            << b.status().last_error.value_or("(none)");
        EXPECT_FALSE(b.item_of(text_fingerprint(text)));
        faults(JsonValue::array());
        ASSERT_TRUE(b.sync_until([&] { return b.item_of(text_fingerprint(text)).has_value(); }))
            << b.status().last_error.value_or("");
    }
}

// An image of about 2 MB goes up in parts over several passes and comes down one part per pass,
// then whole, with the recognition queue woken for it.
TEST_F(SyncPassTest, AnImageGoesUpAndComesDownInParts) {
    SignedIn account = sign_in_by_code(client, "pass-image");
    auto sending = std::make_shared<PassNotes>();
    auto receiving = std::make_shared<PassNotes>();
    Device a(account, "3b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01", steps_noting(sending));
    Device b(account, "3b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02", steps_noting(receiving));
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    const Bytes png = noise_png(720, 720, 7);
    ASSERT_TRUE(copy_and_upload(a, account, {{"PNG", png}}, "1", 180s));
    const std::string parts = service::query_value(
        service_env, "SELECT parts FROM sync_data.events WHERE account_id = $1", {account.owner});
    EXPECT_GT(std::stoi(parts), 2);

    const std::uint64_t woken = b.desk.app().process_wide().ocr_wake.offered();
    std::vector<std::size_t> seen;
    std::optional<ClipboardItem> received;
    ASSERT_TRUE(b.sync_until(
        [&] {
            if (std::size_t now = cached_parts(b); now > 0 && (seen.empty() || seen.back() != now))
                seen.push_back(now);
            auto items =
                b.with_store([&](HistoryStore& store) { return search_history(store, HistoryQuery{}); });
            if (items)
                for (const ClipboardItem& item : items->items)
                    if (item.kind == "image") received = item;
            return received.has_value();
        },
        180s))
        << b.status().last_error.value_or("");
    // The parts came one a pass: the cache grew through every count below the whole.
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(seen.back() + 1, std::size_t(std::stoi(parts)));
    // Both sides said how far they were.
    const int n = std::stoi(parts);
    std::vector<std::string> up;
    std::vector<std::string> down;
    for (int k = 1; k <= n; ++k) up.push_back("正在上传 " + std::to_string(k) + "/" + std::to_string(n));
    for (int k = 1; k < n; ++k) down.push_back("正在接收图片 " + std::to_string(k) + "/" + std::to_string(n));
    auto in_order = [](const std::vector<std::string>& seen_states, const std::vector<std::string>& wanted) {
        auto at = seen_states.begin();
        for (const std::string& state : wanted) {
            at = std::find(at, seen_states.end(), state);
            if (at == seen_states.end()) return false;
        }
        return true;
    };
    EXPECT_TRUE(in_order(sending->taken(), up)) << ::testing::PrintToString(sending->taken());
    EXPECT_TRUE(in_order(receiving->taken(), down)) << ::testing::PrintToString(receiving->taken());
    std::optional<ClipboardItem> sent = a.item_of(received->fingerprint);
    ASSERT_TRUE(sent);
    EXPECT_EQ(received->image, sent->image);
    auto asset =
        b.with_store([&](HistoryStore& store) { return load_image_asset(store, received->id, false); });
    ASSERT_TRUE(asset);
    EXPECT_FALSE(asset->empty());
    EXPECT_GT(b.desk.app().process_wide().ocr_wake.offered(), woken);
}

// Live receiving passes over what is too large or too old, with its text and event for the large
// one; the history download brings both.
TEST_F(SyncPassTest, TooLargeOrTooOldItemsWaitForTheHistoryDownload) {
    SignedIn account = sign_in_by_code(client, "pass-history");
    Device a(account, "4b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");

    // Old: committed, then the service's clock moves past the live window before B starts.
    ASSERT_TRUE(copy_and_upload(a, account, "copied long ago"));
    client.set_clock_offset(6 * 60 * 1000);
    auto notes = std::make_shared<PassNotes>();
    Device b(account, "4b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02", steps_noting(notes));

    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    const std::size_t skipped_events = b.desk.world().shell.count("cloud_content_skipped");
    // Just over the live limit once sealed (about 6.2 MB of envelope, 12 parts): a bigger picture
    // only adds passes.
    const Bytes png = noise_png(1000, 1000, 11);
    ASSERT_TRUE(copy_and_upload(a, account, {{"PNG", png}}, "2", 240s));
    const std::string large_id = event_id_of(account);

    ASSERT_TRUE(b.sync_until([&] { return b.sync_state("event:" + b.scope() + ":" + large_id).has_value(); }))
        << b.status().last_error.value_or("");
    EXPECT_EQ(b.sync_state("event:" + b.scope() + ":" + large_id), "skipped:automatic-limit-5MiB");
    // The pass writes the event's state while it runs and leaves its notice when it ends: wait for
    // the notice too.
    const std::string skipped_notice = "已跳过超过 5 MiB 自动接收上限的内容";
    EXPECT_TRUE(b.desk.world().shell.pump_until(
        [&] {
            auto notices = notes->taken_notices();
            return std::find(notices.begin(), notices.end(), skipped_notice) != notices.end();
        },
        60s))
        << ::testing::PrintToString(notes->taken_notices());
    EXPECT_TRUE(b.desk.world().shell.pump_until(
        [&] { return b.desk.world().shell.count("cloud_content_skipped") > skipped_events; }));
    EXPECT_FALSE(b.item_of(text_fingerprint("copied long ago")));

    ASSERT_TRUE(download_history(b));
    ASSERT_TRUE(b.sync_until([&] { return !b.status().history_downloading; }, 240s))
        << b.status().last_error.value_or("");
    EXPECT_TRUE(b.item_of(text_fingerprint("copied long ago")));
    auto image = b.with_store([&](HistoryStore& store) { return load_item(store, "cloud-" + large_id); });
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->kind, "image");
    EXPECT_TRUE(b.desk.world().clipboard.writes().empty());
    client.set_clock_offset(0);
}

// The same text copied on both desktops within the live window is one event, and both show the
// first capture's origin.
TEST_F(SyncPassTest, TheSameTextCopiedOnBothIsOneEventWithTheEarlierOrigin) {
    SignedIn account = sign_in_by_code(client, "pass-same");
    Device a(account, "5b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "5b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    const std::string fingerprint = text_fingerprint("copied on both");
    a.desk.world().clipboard.copy_text(u"copied on both");
    ASSERT_TRUE(a.sync_until([&] { return a.item_of(fingerprint).has_value(); }));
    b.desk.world().clock.advance(std::chrono::seconds(30));  // B copies it later
    b.desk.world().clipboard.copy_text(u"copied on both");
    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint).has_value(); }));
    ASSERT_TRUE(a.sync_until([&] { return events_of(account) == "1"; }));
    const std::int64_t first = a.item_of(fingerprint)->created_at;
    ASSERT_TRUE(b.sync_until([&] {
        return b.sync_state("origin:" + b.scope() + ":" + fingerprint).has_value();
    })) << b.status().last_error.value_or("");
    ASSERT_TRUE(b.sync_until([&] { return b.item_of(fingerprint)->created_at == first; }))
        << b.status().last_error.value_or("");
    ASSERT_TRUE(a.sync_until([] { return true; }));
    EXPECT_EQ(events_of(account), "1");
    EXPECT_EQ(a.item_of(fingerprint)->created_at, first);
    EXPECT_EQ(b.item_of(fingerprint)->device, a.item_of(fingerprint)->device);
}

// A publish whose answer is lost is sent again with the same id: one event.
TEST_F(SyncPassTest, ARetriedPublishMakesOneEvent) {
    SignedIn account = sign_in_by_code(client, "pass-retry");
    Device a(account, "6b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    ASSERT_TRUE(a.sync_until([&] { return a.status().last_success.has_value(); }));
    faults(JsonValue::array({{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"},
                              {"action", "publish"},
                              {"drop", true},
                              {"after", true},
                              {"times", 1}}}));
    ASSERT_TRUE(copy_and_upload(a, account, "sent twice"));
    ASSERT_TRUE(a.sync_until([&] {
        auto left = a.with_store([&](HistoryStore& store) { return next_sync_outbox(store, a.scope()); });
        return left && !*left;
    }));
    EXPECT_EQ(events_of(account), "1");
}

// A pass stalled on a part that never comes ends soon after sync is switched off and gives the
// runtime back long before the stall would end: a live event's part and one of a history download.
TEST_F(SyncPassTest, AStalledPartEndsWhenSyncIsSwitchedOff) {
    for (bool history : {false, true}) {
        SCOPED_TRACE(history ? "history download" : "live");
        SignedIn account = sign_in_by_code(client, "pass-stall");
        Device a(account, "7b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        Device b(account, "7b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
        ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
        faults(JsonValue::array(
            {{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"}, {"action", "part"}, {"stallMs", 300'000}}}));
        const std::string text = "stalled " + std::string(20'000, 'y');
        ASSERT_TRUE(copy_and_upload(a, account, text));
        if (history) {
            client.set_clock_offset(6 * 60 * 1000);  // out of the live feed
            ASSERT_TRUE(download_history(b));
        }
        ASSERT_TRUE(b.sync_until([&] { return faults_taken() > 0; }));

        auto& state = *b.desk.app().cloud_state();
        state.stop_requested.store(true);
        state.wake.wake();
        // The runtime comes free once the pass noticed; the stall lasts five minutes.
        auto until = std::chrono::steady_clock::now() + 30s;
        bool free = false;
        while (!free && std::chrono::steady_clock::now() < until) {
            free = state.runtime.try_lock().has_value();
            if (!free) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(free);
        EXPECT_FALSE(b.item_of(text_fingerprint(text)));
        faults(JsonValue::array());
        state.stop_requested.store(false);
        ASSERT_TRUE(b.sync_until([&] { return b.item_of(text_fingerprint(text)).has_value(); }))
            << b.status().last_error.value_or("");
        client.set_clock_offset(0);
    }
}

// A live item whose part arrives only after it left the live window is marked skipped, and the
// history download brings it.
TEST_F(SyncPassTest, AnItemThatAgesOutOfTheWindowOnItsWayIsMarkedSkipped) {
    SignedIn account = sign_in_by_code(client, "pass-aged");
    Device a(account, "ab7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "ab7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    faults(JsonValue::array({{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"},
                              {"action", "part"},
                              {"delayMs", 300'000},
                              {"times", 1}}}));
    const std::string text = "aged " + std::string(20'000, 'w');
    ASSERT_TRUE(copy_and_upload(a, account, text));
    const std::string event_id = event_id_of(account);
    ASSERT_TRUE(b.sync_until([&] { return faults_taken() > 0; }));
    // Six minutes pass on B while its part is held at the service; new rules then let it go on.
    b.desk.world().clock.advance(std::chrono::minutes(6));
    faults(JsonValue::array());
    ASSERT_TRUE(b.sync_until([&] { return b.sync_state("event:" + b.scope() + ":" + event_id).has_value(); }))
        << b.status().last_error.value_or("");
    EXPECT_EQ(b.sync_state("event:" + b.scope() + ":" + event_id), "skipped:expired-window");
    EXPECT_FALSE(b.item_of(text_fingerprint(text)));

    ASSERT_TRUE(download_history(b));
    ASSERT_TRUE(b.sync_until([&] { return !b.status().history_downloading; }))
        << b.status().last_error.value_or("");
    EXPECT_TRUE(b.item_of(text_fingerprint(text)));
}

// What the service answers to an upload decides whether the queued row goes: a deleted content
// ends the upload without an event, a duplicate without its event fails the pass and keeps it.
TEST_F(SyncPassTest, TheUploadsAnswerDecidesWhetherTheQueuedRowGoes) {
    struct Case {
        const char* name;
        JsonValue body;
        std::optional<std::string> error;  // the pass's failure, none for success
        bool row_stays;
    };
    const std::vector<Case> cases{
        {"deleted", {{"deleted", true}, {"duplicate", false}}, std::nullopt, false},
        {"duplicate without its event", {{"deleted", false}, {"duplicate", true}}, "云端原事件无效", true},
        {"a reply that names no event", JsonValue::array(), "云端确认游标无效", true},
        {"a cursor that is no number",
         {{"cursor", "x"}, {"deleted", false}, {"duplicate", false}},
         "invalid digit found in string",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignedIn account = sign_in_by_code(client, "pass-upload");
        Device a(account, "bb7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        ASSERT_TRUE(a.sync_until([&] { return a.status().last_success.has_value(); }));
        faults(JsonValue::array({{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"},
                                  {"action", "publish"},
                                  {"status", 200},
                                  {"body", c.body.dump()}}}));
        auto queued = [&] {
            auto next = a.with_store([&](HistoryStore& store) { return next_sync_outbox(store, a.scope()); });
            return next && next->has_value();
        };
        a.desk.world().clipboard.copy_text(u"upload answer");
        ASSERT_TRUE(a.sync_until([&] { return faults_taken() > 0; }));
        if (c.error) {
            ASSERT_TRUE(a.sync_until([&] { return a.status().last_error == c.error; }))
                << a.status().last_error.value_or("(none)");
        } else {
            // A row that goes may take its time on a busy machine; one that stays is watched for 5 s.
            a.sync_until([&] { return !queued(); }, c.row_stays ? 5s : 60s);
        }
        EXPECT_EQ(queued(), c.row_stays);
        EXPECT_EQ(events_of(account), "0");
        faults(JsonValue::array());
        // Once the service answers as itself a row still queued goes up.
        if (c.row_stays) {
            ASSERT_TRUE(a.sync_until([&] { return events_of(account) == "1" && !queued(); }));
        }
    }
}

// A part held up by the service gives way once newer content is committed: the newer item arrives
// first, and the held one once the service answers again.
TEST_F(SyncPassTest, ASlowPartGivesWayToNewerContent) {
    SignedIn account = sign_in_by_code(client, "pass-supersede");
    Device a(account, "8b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    Device b(account, "8b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
    ASSERT_TRUE(b.sync_until([&] { return b.status().last_success.has_value(); }));
    faults(JsonValue::array(
        {{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"}, {"action", "part"}, {"delayMs", 120'000}}}));
    const std::string large = "large " + std::string(20'000, 'z');
    ASSERT_TRUE(copy_and_upload(a, account, large));
    // B is waiting for the large item's part when the newer one is committed.
    ASSERT_TRUE(b.sync_until([&] { return faults_taken() > 0; }));
    a.desk.world().clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(copy_and_upload(a, account, "small and newer", "2"));

    ASSERT_TRUE(b.sync_until([&] { return b.item_of(text_fingerprint("small and newer")).has_value(); }))
        << b.status().last_error.value_or("");
    EXPECT_FALSE(b.item_of(text_fingerprint(large)));
    faults(JsonValue::array());
    ASSERT_TRUE(b.sync_until([&] { return b.item_of(text_fingerprint(large)).has_value(); }))
        << b.status().last_error.value_or("");
}

// The live feed against the service: a burst of more than a page is handed over newest first, and
// the gap it left is filled in the background every fourth fetch.
TEST_F(SyncPassTest, TheRecentFeedHandsOverTheNewestFirstAndFillsItsGaps) {
    SignedIn signed_in = sign_in_by_code(client, "pass-recent");
    service::Account account{signed_in.email, signed_in.owner, "Cookie", ""};
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    Secrets session;
    session.cookie = signed_in.cookie;
    session.owner = signed_in.owner;
    session.email = signed_in.email;
    session.key = signed_in.key;
    session.enabled = true;
    CloudRuntime runtime = fixture.make_runtime(session, service_endpoints());
    auto token = fetch_api_token(runtime);
    ASSERT_TRUE(token) << token.error().message;
    account.bearer = "Bearer " + *token;

    const std::string device = "9b7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d09";
    for (int n = 0; n < 25; ++n) {
        auto reply = service::call_sync(client, account, "publish",
                                        {{"data", service::sample_envelope().dump()},
                                         {"device", device},
                                         {"digest", service::random_digest()},
                                         {"historyOnly", false},
                                         {"id", service::random_uuid()},
                                         {"part", 0},
                                         {"parts", 1}});
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const std::string scope = std::string(cloud_constants::environment) + ":" + signed_in.owner;
    std::vector<std::string> offered;
    for (int fetch = 1; fetch <= 4; ++fetch) {
        auto events = fetch_recent_messages(runtime, scope, fetch == 1);
        ASSERT_TRUE(events) << events.error().message;
        for (const JsonValue& event : *events) offered.push_back(event["cursor"].get<std::string>());
        if (fetch == 1) {
            EXPECT_EQ(runtime.recent.pending.size(), 20u);
            ASSERT_EQ(runtime.recent.backfill_ranges.size(), 1u);
            using Range = std::pair<std::uint64_t, std::uint64_t>;
            EXPECT_EQ(runtime.recent.backfill_ranges.front(), Range(0, 6));
        }
        if (fetch == 2) {
            EXPECT_EQ(runtime.recent.backfill_ranges.size(), 1u);  // pending is not empty
        }
        // The pass handles what it was handed.
        for (const JsonValue& event : *events) forget_recent_event(runtime.recent, event);
    }
    EXPECT_TRUE(runtime.recent.backfill_ranges.empty());
    // The newest each time, and at the fourth fetch the oldest of the filled gap as well.
    EXPECT_EQ(offered, (std::vector<std::string>{"25", "24", "23", "22", "1"}));
    EXPECT_EQ(runtime.recent.head, 25u);
}

// The live feed's bookkeeping over scripted answers of the service: what makes a full page, the
// gap it leaves, a gap that closes, one that does not move, and the oldest waiting event offered
// every fourth fetch.
TEST_F(SyncPassTest, TheRecentFeedKeepsItsGapsByTheAnswersItGets) {
    SignedIn signed_in = sign_in_by_code(client, "pass-feed");
    testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    Secrets session;
    session.cookie = signed_in.cookie;
    session.owner = signed_in.owner;
    session.email = signed_in.email;
    session.key = signed_in.key;
    session.enabled = true;
    const std::string scope = std::string(cloud_constants::environment) + ":" + signed_in.owner;
    constexpr double now = 1'900'000'000'000;
    auto page = [&](std::vector<int> cursors, std::string head, std::optional<std::string> before) {
        JsonValue events = JsonValue::array();
        for (int cursor : cursors)
            events.push_back(
                {{"id", "00000000-0000-4000-8000-" + std::string(12 - std::to_string(cursor).size(), '0') +
                            std::to_string(cursor)},
                 {"cursor", std::to_string(cursor)},
                 {"committedAt", now}});
        JsonValue reply{{"serverNow", now}, {"events", events}, {"head", head}};
        if (before) reply["before"] = *before;
        return JsonValue{{"path", "/neondb/rest/v1/rpc/clipboard_sync_v3"},
                         {"action", "recent"},
                         {"times", 1},
                         {"status", 200},
                         {"body", reply.dump()}};
    };
    auto range = [](int from, int to) {
        std::vector<int> cursors;
        for (int c = to; c >= from; --c) cursors.push_back(c);
        return cursors;
    };
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    struct Case {
        const char* name;
        std::vector<JsonValue> replies;  // in the order the fetches ask
        int fetches;
        std::string error;  // of the last fetch; empty for none
        std::vector<Range> ranges;
        std::vector<std::string> last_offered;
    };
    const std::vector<Case> cases{
        {"a page of 21 is not full", {page(range(80, 100), "100", "80")}, 1, "", {}, {"100"}},
        {"a full page leaves its gap", {page(range(81, 100), "100", "81")}, 1, "", {{0, 81}}, {"100"}},
        {"a gap that does not move",
         {page(range(81, 100), "100", "81"), page({}, "100", {}), page({}, "100", {}), page({}, "100", {}),
          page(range(61, 80), "100", "81")},
         4,
         "补拉游标未推进",
         {{0, 81}},
         {}},
        {"a gap filled by a short page closes",
         {page(range(81, 100), "100", "81"), page({}, "100", {}), page({}, "100", {}), page({}, "100", {}),
          page({3, 8, 12}, "100", {})},
         4,
         "",
         {},
         {"100", "3"}},
        {"a full page without before", {page(range(81, 100), "100", {})}, 1, "最近消息 before 无效", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudRuntime runtime = fixture.make_runtime(session, service_endpoints());
        faults(JsonValue(c.replies));
        Result<std::vector<JsonValue>> offered = std::vector<JsonValue>{};
        for (int fetch = 1; fetch <= c.fetches; ++fetch)
            offered = fetch_recent_messages(runtime, scope, fetch == 1);
        if (c.error.empty()) {
            ASSERT_TRUE(offered) << offered.error().message;
            std::vector<std::string> cursors;
            for (const JsonValue& event : *offered) cursors.push_back(event["cursor"].get<std::string>());
            EXPECT_EQ(cursors, c.last_offered);
        } else {
            ASSERT_FALSE(offered);
            EXPECT_EQ(offered.error().message, c.error);
        }
        EXPECT_EQ(
            std::vector<Range>(runtime.recent.backfill_ranges.begin(), runtime.recent.backfill_ranges.end()),
            c.ranges);
    }
}

// An event the favourites-and-groups sync asks for is received only as what it was asked for, and
// only while the shared metadata still keeps the item.
TEST_F(SyncPassTest, ABackfillEventIsReceivedOnlyAsWhatTheMetadataAskedFor) {
    SignedIn account = sign_in_by_code(client, "pass-backfill");
    Device a(account, "cb7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
    ASSERT_TRUE(copy_and_upload(a, account, "kept by a group"));
    const std::string event_id = event_id_of(account);
    client.set_clock_offset(6 * 60 * 1000);  // out of the live feed: only the backfill names it
    const std::string fingerprint = text_fingerprint("kept by a group");

    struct Case {
        const char* name;
        JsonValue expected;  // "_expectedFingerprint", null for none
        std::string error;   // the pass's failure; empty for success
    };
    const std::vector<Case> cases{
        {"no expected fingerprint", JsonValue(), "受保护内容缺少关联标识"},
        {"another fingerprint", std::string(64, '0'), "受保护成员正文与元数据不一致"},
        {"no longer kept", fingerprint, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asked = std::make_shared<std::atomic<int>>(0);
        SyncSteps steps = default_sync_steps();
        steps.sync_pass = [&c, event_id, asked](CloudState& state, CloudRuntime& runtime,
                                                const AppState& app) {
            PassStages stages;
            stages.sync_metadata = [&c, event_id, asked](CloudState&, CloudRuntime& r,
                                                         const AppState&) -> Result<std::vector<JsonValue>> {
                QUORVEL_TRY_ASSIGN(JsonValue event, sync_rpc(r, "event", JsonValue{{"id", event_id}}));
                if (!c.expected.is_null()) event["_expectedFingerprint"] = c.expected;
                ++*asked;
                return std::vector<JsonValue>{event, JsonValue{{"id", "dropped"}}};
            };
            return sync_task(state, runtime, app, stages);
        };
        Device b(account, "cb7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02", std::make_shared<const SyncSteps>(steps));
        ASSERT_TRUE(b.sync_until([&] { return *asked > 1 && b.status().last_error.value_or("") == c.error; }))
            << b.status().last_error.value_or("(none)");
        EXPECT_FALSE(b.item_of(fingerprint));
        EXPECT_FALSE(b.sync_state("event:" + b.scope() + ":" + event_id));
    }
    client.set_clock_offset(0);
}

}  // namespace
}  // namespace quorvel::desktop::cloud
