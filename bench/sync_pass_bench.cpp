// Items from one desktop to another through the sync service: two whole programs on the fake
// platform, signed in to one account, A copying short texts one after another and B receiving
// them, both asked for a pass as soon as the last one ended (the program itself waits 0.5 s
// between passes, which bounds a device to about two uploads a second). Reports items per second
// from A's first copy to B holding all of them, and the time a 2 MB image takes. Needs the test build's
// harness:
//
//   cmake --build --preset test --target sync_pass_bench quorvel-sync-gateway
//   scripts/sync-service.sh --gateway build/test/services/sync/gateway/quorvel-sync-gateway \
//     -- build/test/bench/sync_pass_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "cloud/cloud_state.hpp"
#include "cloud/cloud_test_support.hpp"
#include "cloud/crypto/recovery_key.hpp"
#include "cloud/session_file.hpp"
#include "cloud/transport/cloud_transport.hpp"
#include "images/image_codec.hpp"
#include "quorvel/config/cloud_constants.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "service_client.hpp"
#include "testing/desktop.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;
using namespace std::chrono_literals;

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

cloud::CloudEndpoints endpoints() {
    std::ifstream ca(variable("QUORVEL_SYNC_CA"));
    std::ostringstream pem;
    pem << ca.rdbuf();
    return {variable("QUORVEL_SYNC_AUTH_URL"), variable("QUORVEL_SYNC_REST_URL"), pem.str(), std::nullopt};
}

Secrets signed_in_session() {
    sync::testing::ServiceClient mail(sync::testing::ServiceEnvironment::from_environment());
    cloud::testing::CloudFixture fixture;
    std::filesystem::create_directories(fixture.world.data_folder());
    cloud::CloudRuntime runtime = fixture.make_runtime(Secrets{}, endpoints());
    const std::string email = sync::testing::unique_email("pass-bench");
    (void)cloud::auth_request(runtime, "email-otp/send-verification-otp",
                              cloud::JsonValue{{"email", email}, {"type", "sign-in"}});
    auto answer = cloud::auth_request(runtime, "sign-in/email-otp",
                                      cloud::JsonValue{{"email", email}, {"otp", mail.latest_code(email)}});
    Secrets session;
    session.cookie = runtime.session.cookie;
    if (answer) {
        if (const std::string* id = cloud::string_member((*answer)["user"], "id")) session.owner = *id;
    }
    session.email = email;
    session.key = crypto::new_recovery_key();
    session.enabled = true;
    session.environment = std::string(cloud_constants::environment);
    return session;
}

std::unique_ptr<testing::Desktop> start_desk(Secrets session, std::string device) {
    auto desk = std::make_unique<testing::Desktop>();
    session.device = std::move(device);
    std::filesystem::create_directories(desk->data_folder());
    (void)cloud::write_secure_session(desk->world().files, desk->world().protection,
                                      desk->data_folder() / cloud::session_file_name, session);
    AppOptions options;
    options.cloud_endpoints = endpoints();
    desk->start({"quorvel", "--background"}, options);
    return desk;
}

bool holds(testing::Desktop& desk, const std::string& text) {
    auto runtime = desk.state().runtime->lock();
    if (!runtime) return false;
    return (*runtime)
        ->store
        .use([&](HistoryStore& store) { return find_item_by_fingerprint(store, text_fingerprint(text)); })
        .has_value();
}

void BM_TextsFromOneDesktopToAnother(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Secrets session = signed_in_session();
        auto a = start_desk(session, "0c7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        auto b = start_desk(session, "0c7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
        std::vector<std::string> texts;
        for (int n = 0; n < count; ++n) texts.push_back("bench text " + std::to_string(n));
        auto begun = std::chrono::steady_clock::now();
        std::size_t received = 0;
        for (const std::string& text : texts) {
            a->world().clipboard.copy_text(std::u16string(text.begin(), text.end()));
            // The next copy once this one is on B: a person copying at the pace the sync keeps.
            auto until = std::chrono::steady_clock::now() + 60s;
            while (!holds(*b, text) && std::chrono::steady_clock::now() < until) {
                (void)a->call("cloud_sync_now");
                (void)b->call("cloud_sync_now");
            }
            if (holds(*b, text)) ++received;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        state.SetIterationTime(seconds);
        state.counters["items"] = static_cast<double>(received);
        state.counters["items_per_s"] = static_cast<double>(received) / seconds;
        if (received != texts.size()) state.SkipWithError("not every text arrived");
    }
}
BENCHMARK(BM_TextsFromOneDesktopToAnother)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A screenshot-sized image of noise (about 2 MB of PNG): up in parts, one a pass, and down one part
// a pass, from A's copy to the image stored on B.
void BM_ImageFromOneDesktopToAnother(benchmark::State& state) {
    for (auto _ : state) {
        Secrets session = signed_in_session();
        auto a = start_desk(session, "0d7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d01");
        auto b = start_desk(session, "0d7f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d02");
        std::mt19937 random(7);
        Bytes pixels(720u * 720u * 4u);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = (i % 4 == 3) ? 255 : std::uint8_t(random());
        auto png = encode_png_limited(pixels, 720, 720);
        if (!png) {
            state.SkipWithError("no PNG");
            return;
        }
        auto has_image = [&] {
            auto runtime = b->state().runtime->lock();
            if (!runtime) return false;
            auto page = (*runtime)->store.use(
                [](HistoryStore& store) { return search_history(store, HistoryQuery{}); });
            return page && std::any_of(page->items.begin(), page->items.end(),
                                       [](const ClipboardItem& item) { return item.kind == "image"; });
        };
        auto begun = std::chrono::steady_clock::now();
        a->world().clipboard.copy({{"PNG", *png}});
        auto until = begun + 180s;
        while (!has_image() && std::chrono::steady_clock::now() < until) {
            (void)a->call("cloud_sync_now");
            (void)b->call("cloud_sync_now");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        state.counters["png_bytes"] = static_cast<double>(png->size());
        if (!has_image()) state.SkipWithError("the image did not arrive");
    }
}
BENCHMARK(BM_ImageFromOneDesktopToAnother)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
