/*
 * Exercises the clipboard against real X clients: xclip as owner and requestor, a client that
 * speaks the selection protocol by hand, and second instances of the clipboard itself. Most tests
 * note the change counter, let someone take the selection, wait for that change to be seen, and
 * then read or paste. The owner has to stay alive until then, because X11 hands over the data when
 * it is asked for, not when it is copied. The helpers at the top build the offers and run the
 * other programs.
 */
#include "platform/linux/x11/clipboard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "platform/linux/x11/format_map.hpp"
#include "platform/linux/x11/html_format.hpp"
#include "platform/linux/x11/testing/clipboard_fixture.hpp"
#include "platform/linux/x11/text_block.hpp"
#include "platform/linux/x11/window_system.hpp"

namespace quorvel::x11 {
namespace {

using namespace testing;
using Kind = ClipboardOwner::Kind;

// A refused target shows up as a non-zero exit code, which one test relies on.
ProgramResult paste_with_xclip(std::string_view target) {
    return run_program({"xclip", "-selection", "clipboard", "-o", "-t", std::string(target)}, {}, 60s);
}

// With -quiet, xclip stays in the foreground, so the returned child is the selection's owner. It
// must be kept in scope while its data is wanted.
Child copy_with_xclip(std::string_view text, std::string_view target = "UTF8_STRING") {
    return Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", std::string(target)},
                        text);
}

// Builds an offer by way of the format layer, as text alone or as text with HTML when `markup` is
// given. `block` and `html` are locals because `formats` merely views their bytes until the
// targets are made.
std::vector<TargetData> text_write(std::string_view text, std::string_view markup = {}) {
    const Bytes block = utf8_to_text_block(as_byte_view(text)).value();
    const std::string html = build_html_format(markup);
    std::vector<std::pair<std::string_view, ByteView>> formats{{format_name::unicode_text, block}};
    if (!markup.empty()) formats.emplace_back(format_name::html, as_byte_view(html));
    return targets_from_formats(formats).value();
}

// Bytes that no compressor shrinks and no two tests share, behind a PNG signature.
Bytes picture_bytes(std::size_t size) {
    // `size` must be at least 8 to hold the signature. The generator is seeded with the size, so
    // the same size gives the same bytes on every run.
    Bytes bytes(size);
    std::mt19937 random(static_cast<unsigned>(size));
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(random()); });
    const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::copy(signature.begin(), signature.end(), bytes.begin());
    return bytes;
}

// What a requestor that speaks the protocol by hand gets for `target` in `property`.
struct Answer {
    // Stays XCB_ATOM_NONE both when the owner refuses and when no answer comes in time.
    xcb_atom_t property = XCB_ATOM_NONE;  // as named by the SelectionNotify
    xcb_atom_t type = XCB_ATOM_NONE;
    Bytes data;
};

// Makes one conversion and reads the property without deleting it. That matters for INCR, where
// deleting the property is what tells the owner to send the next chunk, so a transfer begun here
// stays at its announcement.
Answer convert_by_hand(XClient& client, xcb_window_t window, xcb_atom_t target, xcb_atom_t property) {
    xcb_convert_selection(client.c(), window, client.atom("CLIPBOARD"), target, property, XCB_CURRENT_TIME);
    auto event = client.wait_for(
        [](const xcb_generic_event_t& e) { return (e.response_type & 0x7F) == XCB_SELECTION_NOTIFY; }, 30s);
    Answer answer;
    if (!event) return answer;
    answer.property = reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property;
    if (answer.property == XCB_ATOM_NONE) return answer;
    // The length is counted in 4-byte units, so 1 << 20 allows up to 4 MiB.
    XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        client.c(),
        xcb_get_property(client.c(), 0, window, answer.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
        nullptr));
    answer.type = reply->type;
    auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    answer.data.assign(value, value + xcb_get_property_value_length(reply.get()));
    return answer;
}

TEST_F(ClipboardTest, TextCopiedByAnotherProgramIsReadAsTheTextBlock) {
    // Mixes UTF-8 sequences of two, three and four bytes with a line break, so the conversion
    // meets each length.
    const std::string text = "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\nline two";
    // Taken before xclip starts. Taken later, it might already include the change that the test is
    // about to wait for.
    const auto before = clipboard_->state();
    Child xclip = copy_with_xclip(text);
    const auto state = wait_for_owner(before.counter, Kind::foreign);
    ASSERT_EQ(state.owner.kind, Kind::foreign);
    EXPECT_NE(state.owner.window, clipboard_->window());

    auto targets = clipboard_->read_targets(relaxed_limits());
    ASSERT_TRUE(targets) << targets.error().detail;
    auto target = pick_target(format_name::unicode_text, *targets);
    ASSERT_TRUE(target);
    const std::size_t cap = 2 * 1024 * 1024 + 2;
    // The cap is given for the text block, and `target_cap` translates it into a limit for the
    // target's own encoding.
    auto data = clipboard_->read_target(*target, relaxed_limits(target_cap(format_name::unicode_text, cap)));
    ASSERT_TRUE(data) << data.error().detail;
    auto block = format_from_target(format_name::unicode_text, *target, *data, cap);
    // Expects the same block that converting the original text directly gives, so the way through
    // xclip must lose nothing.
    EXPECT_EQ(block.value(), utf8_to_text_block(as_byte_view(text)).value());

    // The change is attributed to the program that made it.
    auto windows = X11WindowSystem::open(session_->display()).value();
    auto pid = windows->process_of(state.owner.window);
    ASSERT_TRUE(pid) << pid.error().detail;
    EXPECT_EQ(*pid, xclip.pid());
    EXPECT_TRUE(X11WindowSystem::executable_of(*pid).value().ends_with("/xclip"));
}

// xclip announces its chunked (INCR) transfers without the size the announcement should hold.
TEST_F(ClipboardTest, LargeCopyOfXclipArrivesThroughIncrWithoutAnnouncedSize) {
    const std::string text(1'500'000, 'a');
    const auto before = clipboard_->state();
    Child xclip = copy_with_xclip(text);
    ASSERT_EQ(wait_for_owner(before.counter, Kind::foreign).owner.kind, Kind::foreign);
    auto data = clipboard_->read_target("UTF8_STRING", relaxed_limits());
    ASSERT_TRUE(data) << name_of(data.error().code) << ": " << data.error().detail;
    // Compares the whole text, so a chunk that was lost, repeated or cut short would show.
    EXPECT_EQ(std::string(as_text_view(*data)), text);
}

TEST_F(ClipboardTest, OtherProgramsPasteOurTextAndHtml) {
    const std::string text = "pasted \xE4\xB8\xAD";
    // The write wraps this in the HTML format, yet the text/html case below expects the bare
    // markup, so the wrapping has to be removed on the way to X11.
    const std::string markup = "<p>pasted <b>\xE4\xB8\xAD</b></p>";
    auto receipt = clipboard_->write(text_write(text, markup));
    ASSERT_TRUE(receipt) << receipt.error().detail;
    EXPECT_TRUE(receipt->owned);

    struct Case {
        std::string_view target, expected;
    } cases[] = {{"UTF8_STRING", text},
                 {"text/plain;charset=utf-8", text},
                 {"text/plain", text},
                 {"text/html", markup}};
    // One write has to answer under several names: the three text targets all return the same
    // bytes.
    for (const auto& c : cases) {
        auto pasted = paste_with_xclip(c.target);
        EXPECT_EQ(pasted.exit_code, 0) << c.target << ": " << pasted.err;
        EXPECT_EQ(pasted.out, c.expected) << c.target;
    }
    // TARGETS, TIMESTAMP and MULTIPLE were not among the targets written, so finding them shows
    // that the server adds them to the list.
    auto targets = paste_with_xclip("TARGETS");
    for (std::string_view name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/html"}) {
        EXPECT_NE(targets.out.find(name), std::string::npos) << name << " in " << targets.out;
    }
    EXPECT_EQ(paste_with_xclip("image/png").exit_code, 1);  // not offered: refused, never hung
}

// Large data goes through INCR, to several requestors at once, and a requestor that stops
// acknowledging does not hold up the others.
TEST_F(ClipboardTest, OtherProgramsPasteOurLargeImageThroughIncr) {
    // 5 MiB, far more than one chunk carries.
    const Bytes png = picture_bytes(5 << 20);
    Bytes dib(40 + 4, 0);
    dib[0] = 40, dib[12] = 1, dib[14] = 32;
    auto targets = targets_from_formats({{format_name::png, png}, {format_name::dib, dib}}).value();
    ASSERT_TRUE(clipboard_->write(targets).value().owned);

    // Uses its own connection and window, so its stalled transfer is separate from those of the
    // xclip processes.
    XClient stuck(session_->display());
    xcb_window_t stuck_window = stuck.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE, false);
    auto announcement = convert_by_hand(stuck, stuck_window, stuck.atom("image/png"), stuck.atom("DATA"));
    ASSERT_EQ(announcement.type, stuck.atom("INCR"));  // and it never deletes the property

    // `run_program` blocks until the paste is done, so each one gets its own thread and both
    // transfers can overlap while the stuck one is still open.
    auto first = std::async(std::launch::async, [] { return paste_with_xclip("image/png"); });
    auto second = std::async(std::launch::async, [] { return paste_with_xclip("image/png"); });
    for (auto* paste : {&first, &second}) {
        auto result = paste->get();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
        // binary data.
        EXPECT_TRUE(result.out == as_text_view(png)) << result.out.size() << " bytes";
    }
    auto bmp = paste_with_xclip("image/bmp");
    EXPECT_EQ(bmp.out.substr(0, 2), "BM");
    // A BMP file is the bitmap data behind a 14-byte file header that begins with "BM": 44 + 14 =
    // 58 bytes.
    EXPECT_EQ(bmp.out.size(), dib.size() + 14);
}

TEST_F(ClipboardTest, TimestampAndMultipleAreServed) {
    ASSERT_TRUE(clipboard_->write(text_write("one", "<i>two</i>")).value().owned);
    XClient client(session_->display());
    xcb_window_t window = client.create_window(XCB_EVENT_MASK_PROPERTY_CHANGE, false);

    auto timestamp = convert_by_hand(client, window, client.atom("TIMESTAMP"), client.atom("STAMP"));
    EXPECT_EQ(timestamp.type, XCB_ATOM_INTEGER);
    ASSERT_EQ(timestamp.data.size(), 4u);
    // Zero would be CurrentTime, which is no timestamp. A real value shows that the server learned
    // when its ownership began.
    EXPECT_NE(timestamp.data, Bytes(4, 0));

    // MULTIPLE takes a list of target and property pairs. The last pair names a target that was
    // not written, to see one failure among successes.
    const xcb_atom_t pairs[] = {client.atom("UTF8_STRING"), client.atom("P1"),
                                client.atom("text/html"),   client.atom("P2"),
                                client.atom("image/png"),   client.atom("P3")};
    const xcb_atom_t list = client.atom("PAIRS");
    // The list must be in the property before the conversion is requested, because the owner reads
    // it from there.
    xcb_change_property(client.c(), XCB_PROP_MODE_REPLACE, window, list, client.atom("ATOM_PAIR"), 32, 6,
                        pairs);
    auto multiple = convert_by_hand(client, window, client.atom("MULTIPLE"), list);
    ASSERT_EQ(multiple.property, list);
    // Six atoms of four bytes each, so 24 bytes. The owner hands the list back with the property
    // of a failed pair replaced by None and the others unchanged.
    ASSERT_EQ(multiple.data.size(), sizeof pairs);
    std::vector<xcb_atom_t> answered(6);
    std::memcpy(answered.data(), multiple.data.data(), sizeof pairs);
    EXPECT_EQ(answered[1], pairs[1]);
    EXPECT_EQ(answered[3], pairs[3]);
    EXPECT_EQ(answered[5], XCB_ATOM_NONE);  // not offered
    auto property_text = [&](xcb_atom_t property) {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            client.c(), xcb_get_property(client.c(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    };
    // The data of each pair lands in the property named for it, separately from the list.
    EXPECT_EQ(property_text(pairs[1]), "one");
    EXPECT_EQ(property_text(pairs[3]), "<i>two</i>");
}

// Follows the counter through one change at a time. From a start of 1 it reads 2 and 3 after our
// two writes, 4 when xclip copies, 5 when xclip ends and 6 when the other instance writes.
TEST_F(ClipboardTest, CounterAdvancesOnEveryOwnerChangeAndOurWriteIsRecognised) {
    const auto start = clipboard_->state();
    EXPECT_EQ(start.owner.kind, Kind::none);

    auto first = clipboard_->write(text_write("first")).value();
    EXPECT_TRUE(first.owned);
    EXPECT_EQ(first.counter, start.counter + 1);
    // Needs no waiting: a write handles the notification of its own change before it returns, so
    // the state already agrees with the receipt.
    EXPECT_EQ(clipboard_->state().counter, first.counter);
    EXPECT_EQ(clipboard_->state().owner, (ClipboardOwner{Kind::ours, clipboard_->window()}));

    auto second = clipboard_->write(text_write("second")).value();  // a write over our own
    EXPECT_EQ(second.counter, first.counter + 1);
    // Replacing our own offer counts as a change but not as a loss.
    EXPECT_EQ(lost(), 0);

    Child xclip = copy_with_xclip("theirs");
    auto taken = wait_for_owner(second.counter, Kind::foreign);
    EXPECT_EQ(taken.counter, second.counter + 1);
    EXPECT_EQ(lost(), 1);

    // No new owner steps in here, so this change is seen through the notification of the closed
    // client.
    xclip.stop();  // its client closes: the clipboard has no owner
    auto gone = wait_for_owner(taken.counter, Kind::none);
    EXPECT_EQ(gone.counter, taken.counter + 1);

    // Another instance's write is a foreign change to this one.
    auto other = start_clipboard();
    auto theirs = other->write(text_write("other instance")).value();
    EXPECT_TRUE(theirs.owned);
    auto seen = wait_for_owner(gone.counter, Kind::foreign);
    EXPECT_EQ(seen.counter, gone.counter + 1);
    EXPECT_EQ(seen.owner.window, other->window());
    const std::string_view text = "other instance";
    // `other` is still in scope and serves this read from its own thread.
    EXPECT_EQ(clipboard_->read_target("UTF8_STRING", relaxed_limits()).value(),
              Bytes(text.begin(), text.end()));
}

// What PRIMARY holds for `target` as xclip pastes it, once it differs from `unlike` (within 30 s).
std::string primary_once_not(std::string_view unlike, std::string_view target = "UTF8_STRING") {
    ProgramResult pasted;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        pasted = run_program({"xclip", "-selection", "primary", "-o", "-t", std::string(target)}, {}, 60s);
        if (pasted.out != unlike) break;
        std::this_thread::sleep_for(50ms);
    }
    return pasted.out;
}

// Terminals paste PRIMARY: a write offered there too must not look like a clipboard change, and
// losing PRIMARY again must not look like losing the clipboard.
TEST_F(ClipboardTest, PrimaryServesAWriteWithoutTouchingTheClipboardsState) {
    Child selected = Child::start({"xclip", "-selection", "primary", "-i", "-quiet"}, "selected earlier");
    // Makes sure that xclip owns PRIMARY first, so the later write really takes it from another
    // client.
    ASSERT_EQ(primary_once_not(""), "selected earlier");

    const auto written = clipboard_->write(text_write("on the clipboard")).value();
    ASSERT_TRUE(written.owned);
    ASSERT_EQ(clipboard_->write_primary(text_write("pasted in a terminal ✓")), true);
    EXPECT_EQ(primary_once_not("selected earlier"), "pasted in a terminal ✓");
    EXPECT_NE(primary_once_not("", "TARGETS").find("UTF8_STRING"), std::string::npos);
    // PRIMARY and CLIPBOARD hold different texts here, so a request answered from the wrong offer
    // would be noticed.
    EXPECT_EQ(paste_with_xclip("UTF8_STRING").out, "on the clipboard");
    EXPECT_EQ(clipboard_->state().counter, written.counter);
    EXPECT_EQ(clipboard_->state().owner, (ClipboardOwner{Kind::ours, clipboard_->window()}));

    // Taken again for the next paste, then by someone selecting text.
    ASSERT_EQ(clipboard_->write_primary(text_write("pasted again")), true);
    EXPECT_EQ(primary_once_not("pasted in a terminal ✓"), "pasted again");
    Child reselected = Child::start({"xclip", "-selection", "primary", "-i", "-quiet"}, "selected later");
    // This takeover clears our PRIMARY. The checks after it show that CLIPBOARD is still served
    // and its count undisturbed.
    EXPECT_EQ(primary_once_not("pasted again"), "selected later");
    EXPECT_EQ(paste_with_xclip("UTF8_STRING").out, "on the clipboard");

    // The clipboard's count goes on from our write: one change for the next copy, none before.
    Child xclip = copy_with_xclip("copied after");
    auto taken = wait_for_owner(written.counter, Kind::foreign);
    EXPECT_EQ(taken.counter, written.counter + 1);
    EXPECT_EQ(lost(), 1) << "only the clipboard's loss is reported";

    // The reserved names are refused for PRIMARY through the same check as for CLIPBOARD.
    EXPECT_EQ(clipboard_->write_primary({{"TARGETS", std::make_shared<const Bytes>()}}).error().code,
              X11ErrorCode::invalid_argument);
}

// A second instance plays the password manager and offers the hint next to the text. The reader
// must recognise the hint from the target list and then confirm it by its content.
TEST_F(ClipboardTest, PasswordManagerHintMarksTheCopyAsExcluded) {
    auto manager = start_clipboard();
    auto shared = [](std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); };
    ASSERT_TRUE(manager->write(
        {{"UTF8_STRING", shared("hunter2")}, {"x-kde-passwordManagerHint", shared("secret")}}));
    // The counter starts at 1, so this waits for the first change, the manager's write.
    wait_for_owner(1, Kind::foreign);

    auto targets = clipboard_->read_targets(relaxed_limits()).value();
    auto formats = formats_offered(targets);
    ASSERT_NE(std::find(formats.begin(), formats.end(), format_name::exclude), formats.end());
    // The hint is read under its own small cap, not the one meant for text.
    auto hint = clipboard_->read_target(*pick_target(format_name::exclude, targets),
                                        relaxed_limits(kPasswordHintCap));
    ASSERT_TRUE(hint);
    EXPECT_TRUE(hint_marks_secret(*hint));
}

// Reading our own write exercises our reader against our server, INCR and caps included.
TEST_F(ClipboardTest, CapIsEnforcedWhileAnIncrTransferArrives) {
    const Bytes png = picture_bytes(3 << 20);
    ASSERT_TRUE(clipboard_->write({{"image/png", std::make_shared<const Bytes>(png)}}).value().owned);
    // Shows that the data arrives whole without a tight cap, so the failure below comes from the
    // cap alone.
    EXPECT_EQ(clipboard_->read_target("image/png", relaxed_limits()).value(), png);

    // The cap is 1 MiB for 3 MiB of data, so the transfer has to be broken off midway.
    auto capped = clipboard_->read_target("image/png", relaxed_limits(1 << 20));
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().code, X11ErrorCode::too_large);
    // The aborted transfer left nothing behind: the next conversion is whole.
    EXPECT_EQ(clipboard_->read_target("image/png", relaxed_limits()).value(), png);
}

// Tells two failures apart that look alike on the wire. A refusal while nobody owns the clipboard
// is reported as no_owner, and a refusal by an existing owner stays refused.
TEST_F(ClipboardTest, ReadingWithoutOwnerOrTarget) {
    auto targets = clipboard_->read_targets(relaxed_limits());
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().code, X11ErrorCode::no_owner);
    ASSERT_TRUE(clipboard_->write(text_write("x")).value().owned);
    auto missing = clipboard_->read_target("image/png", relaxed_limits());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, X11ErrorCode::refused);
    // Caught before the request reaches the clipboard thread, as is the reserved name in the write
    // below.
    EXPECT_EQ(clipboard_->read_target("", relaxed_limits()).error().code, X11ErrorCode::invalid_argument);
    EXPECT_EQ(clipboard_->write({{"TARGETS", std::make_shared<const Bytes>()}}).error().code,
              X11ErrorCode::invalid_argument);
}

TEST_F(ClipboardTest, CallsFailOnceTheServerIsGone) {
    ASSERT_TRUE(clipboard_->write(text_write("x")).value().owned);
    // The clipboard thread notices the broken connection and ends. A call gets connection_lost
    // whether it was queued before that or is turned away afterwards, so the test needs no
    // particular timing.
    session_->stop_server();
    auto targets = clipboard_->read_targets(relaxed_limits());
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().code, X11ErrorCode::connection_lost);
    auto written = clipboard_->write(text_write("y"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, X11ErrorCode::connection_lost);
}

}  // namespace
}  // namespace quorvel::x11
