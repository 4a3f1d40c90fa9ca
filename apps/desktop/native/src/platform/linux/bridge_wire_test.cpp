/*
 * Exercises the wire functions with literal JSON texts and needs no web view. The tests go from
 * incoming messages to reply envelopes, then through the life of a few subscriptions, and end with
 * the arguments that `listen` must refuse. The subscription test is one sequence on a shared
 * object, so each of its later counts depends on the calls before it.
 */
#include "platform/linux/bridge_wire.hpp"

#include <gtest/gtest.h>

namespace quorvel::linux_desktop {
namespace {

TEST(BridgeWire, MessagesAreAnObjectWithACommandAndAnArgumentObject) {
    auto ok = parse_bridge_message(R"({"command":"query_history","args":{"query":{"limit":60}}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->command, "query_history");
    EXPECT_EQ(ok->arguments, R"({"query":{"limit":60}})");

    // The exact texts are compared, so rewording an error in the parser means changing this table
    // too.
    struct Case {
        const char* text;
        const char* error;
    } refused[] = {
        {"not json", "The message is not a JSON object"},
        {R"(["query_history"])", "The message is not a JSON object"},
        {R"({"args":{}})", "The message names no command"},
        {R"({"command":7,"args":{}})", "The message names no command"},
        {R"({"command":"x","args":[1]})", "The message carries no argument object"},
        {R"({"command":"x"})", "The message carries no argument object"},
    };
    for (const auto& c : refused) {
        auto r = parse_bridge_message(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(BridgeWire, EnvelopesCarryTheValueOrTheText) {
    EXPECT_EQ(ok_envelope("null"), R"({"ok":null})");
    EXPECT_EQ(ok_envelope(R"(["a"])"), R"({"ok":["a"]})");
    EXPECT_EQ(error_envelope("数据锁不可用 \"x\""), R"({"error":"数据锁不可用 \"x\""})");
    // The lone byte 0xff is not valid UTF-8 and comes out as the three bytes of U+FFFD, with the
    // text around it intact.
    EXPECT_EQ(error_envelope("bad \xff byte"), "{\"error\":\"bad \xef\xbf\xbd byte\"}");
    // A binary answer as base64 text: every byte value survives, also none.
    const Bytes png{0x89, 'P', 'N', 'G', 0x00, 0xff, 0x1a};
    // Seven bytes make two full groups of three and one byte left over, hence twelve characters
    // ending in "==".
    EXPECT_EQ(bytes_envelope(png), R"({"bytes":"iVBORwD/Gg=="})");
    EXPECT_EQ(bytes_envelope({}), R"({"bytes":""})");
}

TEST(BridgeWire, SubscriptionsDeliverToTheirHandlersOnly) {
    EventSubscriptions subs;
    auto first = subs.listen(R"({"event":"history_changed","target":{"kind":"Any"},"handler":3})");
    auto second = subs.listen(R"({"event":"panel_shown","target":{"kind":"Any"},"handler":4})");
    auto third = subs.listen(R"({"event":"history_changed","target":{"kind":"Any"},"handler":9})");
    ASSERT_TRUE(first && second && third);
    // Two subscriptions to the same event stay separate, each with its own id and handler.
    EXPECT_NE(*first, *third);

    auto scripts = subs.delivery_scripts("history_changed", "null");
    ASSERT_TRUE(scripts);
    ASSERT_EQ(scripts->size(), 2u);
    // The first argument is the page's handler number, 3, while "id" is the number `listen`
    // returned; mixing them up would call the wrong handler.
    EXPECT_EQ((*scripts)[0], "__QUORVEL_IPC__.deliver(3,{\"event\":\"history_changed\",\"id\":" +
                                 std::to_string(*first) + ",\"payload\":null})");

    // The payload is data: text that is no JSON value never reaches the page.
    EXPECT_FALSE(subs.delivery_scripts("history_changed", "1);alert(1"));
    auto payload = subs.delivery_scripts("panel_shown", R"({"title":"</script>\u2028"})");
    ASSERT_TRUE(payload);
    // The slash in the closing tag is left unescaped: the script text is plain JSON and is not
    // prepared for embedding in HTML.
    EXPECT_NE((*payload)[0].find(R"("payload":{"title":"</script>)"), std::string::npos);

    // Unlisten needs the event's own name; an unknown id is no failure.
    ASSERT_TRUE(subs.unlisten(R"({"event":"panel_shown","eventId":)" + std::to_string(*first) + "}"));
    // The call above paired a live id with another event's name, so it succeeded and removed
    // nothing.
    EXPECT_EQ(subs.delivery_scripts("history_changed", "null")->size(), 2u);
    ASSERT_TRUE(subs.unlisten(R"({"event":"history_changed","eventId":)" + std::to_string(*first) + "}"));
    // Only handler 9 is left once id and name agree.
    EXPECT_EQ(subs.delivery_scripts("history_changed", "null")->size(), 1u);
    EXPECT_TRUE(subs.unlisten(R"({"event":"history_changed","eventId":999})"));
    subs.clear();
    EXPECT_EQ(subs.size(), 0u);
}

TEST(BridgeWire, ListenArgumentsAreChecked) {
    EventSubscriptions subs;
    // The first four fail on the event: missing, empty, holding a space, holding quotes and
    // brackets. The other five have a good name and fail on the handler; the last is 2^53, one
    // above the largest number accepted.
    const char* refused[] = {
        R"({"target":{"kind":"Any"},"handler":1})",
        R"({"event":"","handler":1})",
        R"({"event":"a b","handler":1})",
        R"({"event":"x');alert(1);('","handler":1})",
        R"({"event":"x","handler":0})",
        R"({"event":"x","handler":-1})",
        R"({"event":"x","handler":1.5})",
        R"({"event":"x","handler":"1"})",
        R"({"event":"x","handler":9007199254740992})",
    };
    for (const char* args : refused) EXPECT_FALSE(subs.listen(args)) << args;
    // A refused call must leave no half-made subscription behind.
    EXPECT_EQ(subs.size(), 0u);
    auto emitted = parse_page_emit(R"({"event":"x","payload":{"a":1}})");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(emitted->payload_json, R"({"a":1})");
    EXPECT_EQ(parse_page_emit(R"({"event":"x"})")->payload_json, "null");
}

}  // namespace
}  // namespace quorvel::linux_desktop
