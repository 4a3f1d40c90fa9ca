#pragma once
// For the tests of recognition in the running program: the command fixture with its real store,
// image items written straight into it, and waits on what the program does on its own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_test_support.hpp"
#include "images/image_codec.hpp"
#include "images/image_test_support.hpp"

namespace quorvel::desktop::ocr::test_support {

using namespace std::chrono_literals;
using commands::test_support::item_id;

class OcrTest : public commands::test_support::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The capture worker and the recognition queue wait: the queue has looked once and found
        // nothing, so images written from here on are recognised only when something wakes it.
        ASSERT_TRUE(desk.world().clock.wait_for_sleepers(2));
    }

    // An image item of `width` × `height` (a white PNG) captured `age_ms` ago.
    void add_image(int n, std::int64_t age_ms = 1000, std::uint32_t width = 900, std::uint32_t height = 300) {
        add_item({.id = item_id(n),
                  .text = "图片 · " + std::to_string(width) + " × " + std::to_string(height),
                  .kind = "image"},
                 age_ms);
        const RgbaImage image = quorvel::testing::solid(width, height, 0xffffffff);
        const Bytes png = *encode_png_limited(image.pixels, width, height);
        with_store([&](HistoryStore& store) {
            quorvel::testing::insert_asset(store, item_id(n), width, height, png, png);
        });
    }
    void add_ocr(int n, std::string_view text, std::optional<std::uint32_t> version = 2) {
        with_store(
            [&](HistoryStore& store) { quorvel::testing::insert_ocr(store, item_id(n), text, version); });
    }

    std::string query_text(const std::string& statement) {
        std::string value;
        with_store([&](HistoryStore& store) { value = quorvel::testing::query_text(store, statement); });
        return value;
    }
    std::string text_of(int n) {
        return query_text("SELECT text FROM items WHERE id = '" + item_id(n) + "'");
    }

    // Polls in real time while the program works on its own threads.
    static bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (condition()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return condition();
    }

    platform::fake::FakeOcrEngine& engine() { return desk.world().ocr; }
    std::vector<std::string> payloads(std::string_view event) {
        std::vector<std::string> out;
        for (const auto& emitted : desk.world().shell.events())
            if (emitted.name == event) out.push_back(emitted.payload);
        return out;
    }
};

}  // namespace quorvel::desktop::ocr::test_support
