/*
 * Drives end-to-end cloud tests by sending commands to whole programs and checking what comes
 * back. Commands pass through answer(); call() and error() sort the reply by kind and record an
 * unexpected kind as a test failure that lets the test go on. wait_until() and advance() move a
 * program forward by shifting its virtual clock and waking its cloud worker. The fixture resets
 * the shared service before it starts both programs.
 */
#include "cloud/testing/cloud_desktop.hpp"

#include "cloud/cloud_state.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"

namespace quorvel::desktop::cloud::testing {
namespace {

std::string arguments_text(const JsonValue& arguments) {
    return compact_json(arguments);
}

}  // namespace

CloudDesktop::CloudDesktop(std::string name, sync_testing::ServiceClient& service)
    : device_name(std::move(name)), service_(&service) {
    desk.world().system.set_device_name(device_name);
}

bool CloudDesktop::start(AppOptions options) {
    options.cloud_endpoints = service_endpoints();
    // The world outlives each run, so the single-instance claim and hot keys of an earlier run are
    // let go after the stop and before the next start.
    desk.stop();
    desk.world().single_instance.release();
    desk.world().hot_keys.release_all();
    if (!desk.start({"quorvel", "--background"}, std::move(options))) return false;
    if (!desk.app().cloud_state()) {
        ADD_FAILURE() << device_name << ": the cloud client did not start: " << desk.world().error_output();
        return false;
    }
    return true;
}

platform::fake::Answer CloudDesktop::answer(std::string_view command, const JsonValue& arguments) {
    return desk.call(command, arguments_text(arguments));
}

JsonValue CloudDesktop::call(std::string_view command, const JsonValue& arguments) {
    platform::fake::Answer reply = answer(command, arguments);
    // ADD_FAILURE() does not leave the function, so the caller goes on with a null value and must
    // cope with it, as device_ids() does by checking the shape first.
    if (reply.kind != platform::fake::Answer::Kind::json) {
        ADD_FAILURE() << device_name << ": " << command << " " << arguments_text(arguments)
                      << " answered: " << desktop::testing::json_of(reply);
        return JsonValue();
    }
    auto value = parse_json(reply.text);
    if (!value) ADD_FAILURE() << device_name << ": " << command << " answered no JSON: " << reply.text;
    return value ? *value : JsonValue();
}

std::string CloudDesktop::error(std::string_view command, const JsonValue& arguments) {
    platform::fake::Answer reply = answer(command, arguments);
    if (reply.kind != platform::fake::Answer::Kind::error) {
        ADD_FAILURE() << device_name << ": " << command << " " << arguments_text(arguments)
                      << " succeeded: " << reply.text;
        return "";
    }
    return reply.text;
}

JsonValue CloudDesktop::sign_in(const std::string& email) {
    call("cloud_send_code", {{"email", email}});
    // The code is read after the first call() has returned, since the service must have mailed it
    // by then. A failed send is recorded there, although its result is dropped.
    return call("cloud_login", {{"email", email}, {"code", service_->latest_code(email)}});
}

JsonValue CloudDesktop::status() {
    return call("cloud_status");
}

JsonValue CloudDesktop::device_list() {
    return call("cloud_devices");
}

std::vector<std::string> CloudDesktop::device_ids() {
    std::vector<std::string> ids;
    JsonValue list = device_list();
    if (!list.is_object() || !list["devices"].is_array()) return ids;
    for (const JsonValue& device : list["devices"]) ids.push_back(device.value("id", ""));
    return ids;
}

std::string CloudDesktop::device_id() {
    JsonValue list = device_list();
    return list.is_object() && list["local"].is_object() ? list["local"].value("id", "") : "";
}

std::optional<ClipboardItem> CloudDesktop::item_of(std::string_view text) {
    auto runtime = desk.state().runtime->lock();
    if (!runtime) return std::nullopt;
    // A store error and a text that is not in the history both end as nullopt.
    auto item = (*runtime)->store.use([&](HistoryStore& store) -> Result<ClipboardItem> {
        auto id = find_item_by_fingerprint(store, text_fingerprint(text));
        if (!id) return std::unexpected(id.error());
        return load_item(store, *id);
    });
    return item ? std::optional(*item) : std::nullopt;
}

bool CloudDesktop::wait_until(const std::function<bool()>& done, std::chrono::milliseconds step) {
    // The limit is real time, while step moves the virtual clock. With a step of 1 s and pumps
    // that each last their full 200 ms, 60 s hold about 300 rounds, so virtual time moves on by
    // about 5 minutes.
    const auto end = std::chrono::steady_clock::now() + wait_limit;
    auto& shell = desk.world().shell;
    while (std::chrono::steady_clock::now() < end) {
        if (shell.pump_until(done, std::chrono::milliseconds(200))) return true;
        if (step.count() > 0) desk.world().clock.advance(step);
        if (auto cloud = desk.app().cloud_state()) cloud->wake.wake();
    }
    // The last wake-up may have made the condition true after its pump had timed out, so it is
    // checked once more.
    return done();
}

void CloudDesktop::advance(std::chrono::milliseconds by) {
    desk.world().clock.advance(by);
    if (auto cloud = desk.app().cloud_state()) cloud->wake.wake();
}

CloudServiceTest::CloudServiceTest()
    : service(sync_testing::ServiceEnvironment::from_environment()),
      a("desk-a", service),
      b("desk-b", service) {
    b.desk.world().system.set_chassis({.output = "10"});  // a notebook
    b.desk.world().system.set_os_release("PRETTY_NAME=\"FakeOS 2 (laptop edition)\"\n");
}

void CloudServiceTest::SetUp() {
    service.reset();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
}

void CloudServiceTest::TearDown() {
    // TearDown() runs even when an assertion in SetUp() failed, so b may be stopped without having
    // been started.
    a.stop();
    b.stop();
}

void CloudServiceTest::set_faults(const nlohmann::json& rules) {
    service.hook("faults", {{"rules", rules}});
}

std::int64_t CloudServiceTest::faults_taken() {
    auto reply = service.get("/_test/faults", {{"X-Quorvel-Admin-Token", service.environment().admin_token}});
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    nlohmann::json body = reply.json();
    // -1 stands for a missing count, which keeps it apart from a real count of 0.
    return body.is_object() && body["taken"].is_number_integer() ? body["taken"].get<std::int64_t>() : -1;
}

}  // namespace quorvel::desktop::cloud::testing
