/*
 * Exercises received_item on payloads built in memory, with no store, service or clipboard. The
 * first test applies a table of small changes to a good payload and compares the error text or, if
 * accepted, the fingerprint. The second follows the kept formats and a really encoded image
 * through to the result, and pins the marker text.
 */
#include "cloud/sync/store_received.hpp"

#include <gtest/gtest.h>

#include "cloud/crypto/base64.hpp"
#include "images/image_codec.hpp"

namespace quorvel::desktop::cloud {
namespace {

// The fingerprint is wrong on purpose: an accepted case passes only if received_item computes its
// own from the text.
CapturePayload text_payload(std::string text) {
    CapturePayload payload;
    payload.item.text = std::move(text);
    payload.item.kind = "text";
    payload.item.fingerprint = "wrong";
    return payload;
}

// The size is that of the decoded bytes, which is what the limits measure. The base64 text is
// longer: 8,388,608 bytes become 11,184,812 characters.
std::string base64_of(std::size_t bytes) {
    return crypto::base64_encode(Bytes(bytes, 'a'));
}

TEST(ReceivedPayload, IsCheckedAsThisProgramWouldHaveCapturedIt) {
    struct Case {
        const char* name;
        std::function<void(CapturePayload&, JsonValue&)> change;
        // "*" stands for any error, used where the failure comes from the base64 decoder and not
        // from store_text.
        std::string_view error;  // empty: accepted
    };
    // Limits are tried at the exact size and one byte above. The sizes are written out instead of
    // taken from the constants, so changing a constant by accident makes a case fail.
    const std::vector<Case> cases{
        {"a text of 1 MiB", [](CapturePayload& p, JsonValue&) { p.item.text.assign(1'048'576, 'a'); }, ""},
        {"a text over 1 MiB", [](CapturePayload& p, JsonValue&) { p.item.text.assign(1'048'577, 'a'); },
         store_text::unsupported},
        {"a zero byte", [](CapturePayload& p, JsonValue&) { p.item.text = std::string("a\0b", 3); },
         store_text::unsupported},
        {"version 2", [](CapturePayload& p, JsonValue&) { p.version = 2; }, store_text::unsupported},
        {"history only, said by the event alone",
         [](CapturePayload&, JsonValue& e) { e["historyOnly"] = true; }, store_text::unsupported},
        {"history only, said by the payload alone",
         [](CapturePayload& p, JsonValue&) { p.history_only = true; }, store_text::unsupported},
        {"history only, said by both",
         [](CapturePayload& p, JsonValue& e) {
             // Both flags are needed here; the two cases before show that either one alone is
             // refused.
             p.history_only = true;
             e["historyOnly"] = true;
         },
         ""},
        {"a file kind", [](CapturePayload& p, JsonValue&) { p.item.kind = "file"; },
         store_text::unsupported_kind},
        {"HTML of 8 MiB",
         [](CapturePayload& p, JsonValue&) { p.formats["HTML Format"] = base64_of(8'388'608); }, ""},
        {"HTML over 8 MiB",
         [](CapturePayload& p, JsonValue&) { p.formats["HTML Format"] = base64_of(8'388'609); },
         store_text::rich_text_too_large},
        {"HTML that is not base64", [](CapturePayload& p, JsonValue&) { p.formats["HTML Format"] = "!"; },
         "*"},
        {"an image with a text", [](CapturePayload& p, JsonValue&) { p.png = base64_of(4); },
         store_text::unexpected_image},
        {"an image without its picture", [](CapturePayload& p, JsonValue&) { p.item.kind = "image"; },
         store_text::missing_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Payload and event are built anew for each case, so a change cannot leak into the next
        // one.
        CapturePayload payload = text_payload("hello");
        JsonValue event{{"id", "e"}};
        c.change(payload, event);
        auto item = received_item(event, payload);
        if (c.error.empty()) {
            ASSERT_TRUE(item) << item.error().message;
            EXPECT_EQ(item->fingerprint, text_fingerprint(item->text));
        } else {
            ASSERT_FALSE(item);
            if (c.error != "*") {
                EXPECT_EQ(item.error().message, c.error);
            }
        }
    }
}

// The "PNG" entry is valid base64 and still absent from the result, because formats are chosen by
// name and not by whether they decode.
TEST(ReceivedPayload, KeepsOnlyTheRichFormatsAndNamesAnImageByItsPixels) {
    CapturePayload payload = text_payload("styled");
    payload.formats["HTML Format"] = crypto::base64_encode(to_bytes("<b>x</b>"));
    payload.formats["PNG"] = crypto::base64_encode(to_bytes("not kept"));
    auto item = received_item(JsonValue::object(), payload);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->formats, (FormatMap{{"HTML Format", to_bytes("<b>x</b>")}}));
    EXPECT_EQ(item->rich_formats, std::vector<std::string>{"HTML Format"});

    // Four pixels of 4 bytes, 16 bytes in all. The picture must be a real PNG because an image
    // item is decoded; the arbitrary 4 bytes in the table are refused before that, as they come
    // with a text.
    Bytes pixels(2 * 2 * 4, 255);
    auto png = encode_png_limited(pixels, 2, 2);
    ASSERT_TRUE(png);
    CapturePayload image = text_payload("2 x 2");
    image.item.kind = "image";
    image.png = crypto::base64_encode(*png);
    auto received = received_item(JsonValue::object(), image);
    ASSERT_TRUE(received) << received.error().message;
    ASSERT_TRUE(received->captured_image);
    // The fingerprint comes from the decoded picture and not from the item's text "2 x 2".
    EXPECT_EQ(received->fingerprint, received->captured_image->fingerprint);
    EXPECT_EQ(received->image->width, 2u);
    // Compared as exact text, so the member order and the absence of spaces are fixed too.
    EXPECT_EQ(received_item_marker("6f9619ff-8b86-4011-b42d-00c04fc964ff"),
              R"({"event":"6f9619ff-8b86-4011-b42d-00c04fc964ff","v":1})");
}

}  // namespace
}  // namespace quorvel::desktop::cloud
