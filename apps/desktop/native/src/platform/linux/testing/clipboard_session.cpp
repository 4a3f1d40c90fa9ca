/*
 * Runs the program inside the test process on a private desktop, puts contents on its clipboard
 * through xclip children, and reads back what was captured. Items, formats and pictures are read
 * straight from the history store while the runtime's lock is held; the capture status comes
 * through the page's own call. The waiting helpers repeat these reads while running the program.
 * Start-up goes from desktop to program, because the program needs the desktop's environment, and
 * tear-down goes the other way.
 */
#include "platform/linux/testing/clipboard_session.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "images/image_codec.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::linux_desktop::testing {

void ClipboardSessionTest::SetUp() {
    std::string error;
    session_ = DesktopSession::start(&error);
    ASSERT_TRUE(session_) << error;
    program_ = std::make_unique<InProcessProgram>(std::vector<std::string>{"quorvel", "--background"});
    ASSERT_TRUE(program_->running());
    ASSERT_TRUE(program_->wait_for_page());
    // No last error also demands the state "recording", so a test's first copy is not made before
    // capture is on.
    ASSERT_TRUE(wait_for_status(std::nullopt)) << "capture did not start";
}

void ClipboardSessionTest::TearDown() {
    // The program goes before its copies end, so that it does not go on capturing their end.
    program_.reset();
    copies_.clear();
    // Last, because this stops the X server and removes the home folder that the program and the
    // xclip children use.
    session_.reset();
}

void ClipboardSessionTest::copy_with_xclip(const std::string& data, const std::string& target) {
    // The count of earlier copies keeps the names apart: copy-0, copy-1 and so on. Passing a file
    // keeps large data off the command line.
    auto file = write_file("copy-" + std::to_string(copies_.size()), to_bytes(data));
    // With -quiet xclip stays in the foreground, so the kept Child is the selection's owner itself
    // and not a parent that has already left.
    copies_.push_back(
        Child::start({"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()}));
}

std::string ClipboardSessionTest::paste_with_xclip(const std::string& target) {
    return x11::testing::run_program({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, 20s).out;
}

std::string ClipboardSessionTest::offered_targets() {
    return paste_with_xclip("TARGETS");
}

// Lists up to 100 items, then loads each one in full by its id. A missing state or runtime, or a
// failed search, gives an empty list, so polling callers simply look again.
std::vector<ClipboardItem> ClipboardSessionTest::items() {
    std::vector<ClipboardItem> out;
    auto state = program_->app().state();
    if (!state) return out;
    auto runtime = state->runtime->lock();
    if (!runtime) return out;
    (void)(*runtime)->store.use([&](HistoryStore& store) -> Status {
        HistoryQuery query;
        query.limit = 100;
        QUORVEL_TRY_ASSIGN(auto page, search_history(store, query));
        for (const ClipboardItem& listed : page.items) {
            if (auto item = load_item(store, listed.id)) out.push_back(std::move(*item));
        }
        return {};
    });
    return out;
}

std::optional<ClipboardItem> ClipboardSessionTest::item_with_text(const std::string& text) {
    for (ClipboardItem& item : items()) {
        if (item.text == text) return std::move(item);
    }
    return std::nullopt;
}

std::optional<ClipboardItem> ClipboardSessionTest::wait_for_item(const std::string& text) {
    std::optional<ClipboardItem> found;
    // The condition stores each look in `found`, so after a timeout it holds the empty result of
    // the last one.
    program_->pump_until([&] { return (found = item_with_text(text)).has_value(); }, 60s);
    return found;
}

// Needs a running runtime, which is not checked here as it is in items(); call it with the id of
// an item already found. A failed load gives an empty map.
FormatMap ClipboardSessionTest::formats_of(const std::string& id) {
    auto runtime = program_->app().state()->runtime->lock();
    auto formats = (*runtime)->store.use([&](HistoryStore& store) { return load_item_formats(store, id); });
    return formats ? *formats : FormatMap{};
}

Bytes ClipboardSessionTest::image_of(const std::string& id, bool thumbnail) {
    auto runtime = program_->app().state()->runtime->lock();
    auto png =
        (*runtime)->store.use([&](HistoryStore& store) { return load_image_asset(store, id, thumbnail); });
    return png ? *png : Bytes{};
}

ClipboardSessionTest::CaptureStatus ClipboardSessionTest::capture_status() {
    const std::string answer = program_->invoke("get_runtime_status");
    // With exceptions off, unreadable JSON becomes a value that is no object, and the raw answer
    // then ends up in the state for the test's message.
    auto status = nlohmann::json::parse(answer, nullptr, false);
    if (!status.is_object()) return {"no answer: " + answer, std::nullopt};
    CaptureStatus out{status.value("captureState", ""), std::nullopt};
    if (status.contains("lastError") && status["lastError"].is_string())
        out.last_error = status["lastError"].get<std::string>();
    return out;
}

bool ClipboardSessionTest::wait_for_status(const std::optional<std::string>& last_error) {
    return program_->pump_until(
        [&] {
            CaptureStatus status = capture_status();
            if (status.last_error != last_error) return false;
            return last_error ? status.state == "error" : status.state == "recording";
        },
        60s);
}

std::filesystem::path ClipboardSessionTest::write_file(const std::string& name, const Bytes& bytes) {
    // The stream closes on return, so a program started afterwards finds the whole file.
    auto path = session_->home() / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes test_picture_png(std::uint32_t width, std::uint32_t height) {
    Bytes rgba(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
            // Red grows with x: at width 640, x = 320 gives 320 * 255 / 640 = 127. Green changes
            // every 40 rows, 60 for rows 0 to 39 and 200 for rows 40 to 79.
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>((y / 40) % 2 ? 200 : 60);
            p[2] = static_cast<std::uint8_t>(y * 255 / height);
            p[3] = 255;
        }
    }
    return encode_png_limited(rgba, width, height).value();
}

std::string json_text(std::string_view text) {
    // Adds the quotes and escapes, so a"b becomes "a\"b". The text must be valid UTF-8, or dump()
    // throws.
    return nlohmann::json(std::string(text)).dump();
}

}  // namespace quorvel::linux_desktop::testing
