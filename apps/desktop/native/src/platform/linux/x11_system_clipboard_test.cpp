// The platform's clipboard on a private X server, driven by xclip, a scripted owner and a
// clipboard manager.
#include "platform/linux/x11_system_clipboard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/x11/html_format.hpp"
#include "platform/linux/x11/testing/clipboard_manager.hpp"
#include "platform/linux/x11/testing/scripted_owner.hpp"
#include "platform/linux/x11/testing/x_session.hpp"
#include "platform/linux/x11/text_block.hpp"

namespace quorvel::linux_desktop {
namespace {

using namespace std::chrono_literals;
using platform::FormatRead;
using platform::OwnerKind;
using x11::testing::Child;
namespace format = platform::format;

// The hooks run on the listener's thread while the test waits on its own, so both fields are
// guarded by one mutex and each report wakes the waiter.
class CountingHooks final : public platform::ClipboardListenerHooks {
  public:
    void ready(Status outcome) override {
        std::lock_guard lock(mutex_);
        ready_ = std::move(outcome);
        wake_.notify_all();
    }
    void changed() override {
        std::lock_guard lock(mutex_);
        ++changes_;
        wake_.notify_all();
    }
    bool wait_ready() {
        std::unique_lock lock(mutex_);
        // False both when listen() reported a failure and when nothing was reported in 60 seconds.
        wake_.wait_for(lock, 60s, [&] { return ready_.has_value(); });
        return ready_ && *ready_;
    }
    // Waits until `count` changes have been reported in all, and returns how many there are.
    int wait_for_changes(int count) {
        std::unique_lock lock(mutex_);
        // The count is a running total that is never reset, so callers pass the sum since SetUp.
        // The wait ends at `count` or more, which lets an equality check notice a surplus already
        // reported; after a timeout the smaller number is returned.
        wake_.wait_for(lock, 60s, [&] { return changes_ >= count; });
        return changes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    // Empty until listen() reports, which keeps "not reported yet" apart from a failed start.
    std::optional<Status> ready_;
    int changes_ = 0;
};

class X11SystemClipboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session_ = x11::testing::XSession::start({}, &error);
        ASSERT_TRUE(session_) << error;
        // Waits that hold for other programs on a loaded machine; what they end is tested on the
        // X11 layer.
        clipboard_ = std::make_unique<X11SystemClipboard>(X11SystemClipboardOptions{
            session_->display(), {.answer = 10s, .chunk = 10s, .conversion = 30s, .serve_chunk = 10s}});
        // listen() blocks until the clipboard is destroyed, so it needs a thread of its own.
        listener_ = std::thread([this] { clipboard_->listen(hooks_); });
        // listen() marks itself as listening before it calls ready(). From here on open() succeeds
        // and changes are counted for the hooks; a test that started earlier could fail to open or
        // miss a change.
        ASSERT_TRUE(hooks_.wait_ready());
    }
    void TearDown() override {
        clipboard_.reset();  // ends listen()
        // The join must follow the reset, because only the clipboard's destructor tells listen()
        // to return. The thread was never started if SetUp failed on the X server, and TearDown
        // runs even then.
        if (listener_.joinable()) listener_.join();
    }

    // Opens a new session for each read, so the answer comes from the owner of that moment. Any
    // outcome but data, absent included, fails the test.
    Bytes read(std::string_view name, std::size_t max_bytes = 1 << 20) {
        auto session = clipboard_->open();
        EXPECT_TRUE(session);
        if (!session) return {};
        FormatRead got = (*session)->read(name, max_bytes);
        EXPECT_EQ(got.outcome, FormatRead::Outcome::data) << name << ": " << got.error;
        return got.data;
    }

    // Nothing is offered until the session is destroyed at the end of this function: its
    // destructor closes it, and that hands over all formats in one write. The result of that close
    // is dropped, so a failed write shows only in the caller's checks.
    void write_text(std::string_view text, std::string_view html_format = {}) {
        auto session = clipboard_->open();
        ASSERT_TRUE(session);
        ASSERT_TRUE((*session)->empty());
        ASSERT_TRUE((*session)->set(format::unicode_text, x11::utf8_to_text_block(as_bytes(text)).value()));
        if (!html_format.empty()) {
            ASSERT_TRUE((*session)->set(format::html, as_bytes(html_format)));
        }
    }

    // xclip is a separate X client, so this goes through the server to whichever program owns
    // CLIPBOARD, ours or another. The clipboard's own thread answers while the test is blocked
    // here.
    std::string paste(std::string_view target) {
        return x11::testing::run_program(
                   {"xclip", "-selection", "clipboard", "-o", "-t", std::string(target)}, {}, 60s)
            .out;
    }

    // Declared before the clipboard and so destroyed after it: the X server outlives the
    // connection to it.
    std::unique_ptr<x11::testing::XSession> session_;
    std::unique_ptr<X11SystemClipboard> clipboard_;
    CountingHooks hooks_;
    std::thread listener_;
};

bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
}

Bytes text_block(std::string_view text) {
    return x11::utf8_to_text_block(as_bytes(text)).value();
}

TEST_F(X11SystemClipboardTest, CopiesOfOtherProgramsAreCountedAndReadInStoredFormats) {
    const auto start = clipboard_->sequence_number();
    EXPECT_EQ(clipboard_->owner().kind, OwnerKind::none);
    // With -quiet xclip stays in the foreground, so the child process itself is the owner; by
    // default it would fork into the background.
    Child xclip = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/html"},
                               "<b>bold</b> move");
    ASSERT_GE(hooks_.wait_for_changes(1), 1);
    // No write of ours came before, so there is no echo to rule out and the change is counted as
    // soon as it is seen.
    EXPECT_EQ(clipboard_->sequence_number(), start + 1);
    EXPECT_EQ(clipboard_->owner().kind, OwnerKind::foreign);
    EXPECT_NE(clipboard_->owner().window, platform::no_window);

    auto session = clipboard_->open();
    ASSERT_TRUE(session);
    EXPECT_TRUE((*session)->has_format(format::html));
    EXPECT_FALSE((*session)->has_format(format::unicode_text));
    EXPECT_FALSE((*session)->has_format(format::exclude_from_monitoring));
    FormatRead html = (*session)->read(format::html, 4 << 20);
    ASSERT_EQ(html.outcome, FormatRead::Outcome::data) << html.error;
    std::string block(html.data.begin(), html.data.end());
    EXPECT_TRUE(block.starts_with("Version:")) << block;
    EXPECT_NE(block.find("<!--StartFragment--><b>bold</b> move<!--EndFragment-->"), std::string::npos)
        << block;
    // The HTML xclip offers is exactly 16 bytes, but the stored block adds a header and fragment
    // markers. The limit holds for the block, so 16 is too little.
    EXPECT_EQ((*session)->read(format::html, 16).outcome, FormatRead::Outcome::too_large);
    EXPECT_EQ((*session)->read(format::unicode_text, 1 << 20).outcome, FormatRead::Outcome::absent);

    // The session belongs to the owner it opened on: after a newer copy it reads nothing.
    Child again = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "newer");
    ASSERT_GE(hooks_.wait_for_changes(2), 2);
    // The session has already read the HTML and still keeps the old target list; only the
    // comparison of the owner counter makes the format absent.
    EXPECT_EQ((*session)->read(format::html, 4 << 20).outcome, FormatRead::Outcome::absent);
    session->reset();
    EXPECT_EQ(read(format::unicode_text), text_block("newer"));

    // Only formats that X targets carry can be asked for.
    EXPECT_TRUE(clipboard_->register_format(format::png));
    EXPECT_TRUE(clipboard_->register_format(format::event_marker));
    // The answer depends on the format map alone, not on what the current owner offers.
    EXPECT_FALSE(clipboard_->register_format(format::can_include_in_history));
}

TEST_F(X11SystemClipboardTest, APasswordHintOfSecretMarksTheCopyExcluded) {
    struct Case {
        std::string_view hint;
        bool excluded;
    };
    for (const Case c : {Case{"secret", true}, Case{"public", false}}) {
        // The X server may give the next owner's window the id of the last one, which has quit:
        // only once its end is seen does a matching owner mean the new one.
        ASSERT_TRUE(eventually([&] { return clipboard_->owner().kind == OwnerKind::none; }));
        x11::testing::ScriptedOwner owner(session_->display(), x11::testing::Misbehaviour::none, "pa55word",
                                          {{"x-kde-passwordManagerHint", std::string(c.hint)}});
        ASSERT_TRUE(eventually([&] { return clipboard_->owner().window == owner.window(); }));
        auto session = clipboard_->open();
        ASSERT_TRUE(session);
        // Both owners offer the hint target, so its presence is not enough: has_format() reads the
        // value and reports the format only for a secret.
        EXPECT_EQ((*session)->has_format(format::exclude_from_monitoring), c.excluded) << c.hint;
        // The hint is only a mark; the text of an excluded copy can still be read.
        EXPECT_EQ((*session)->read(format::unicode_text, 1 << 20).data, text_block("pa55word"));
    }
}

TEST_F(X11SystemClipboardTest, OurWriteIsPastedElsewhereAndAManagerTakingItOverIsNoChange) {
    const std::string html = x11::build_html_format("<i>ours</i>");
    const auto start = clipboard_->sequence_number();
    write_text("ours \xE2\x9C\x93", html);
    // Two formats make one change, since they are offered together. No wait is needed: an
    // ownership of ours is counted directly and never queued for the listener.
    EXPECT_EQ(clipboard_->sequence_number(), start + 1);
    EXPECT_EQ(clipboard_->owner().kind, OwnerKind::listener);
    EXPECT_EQ(hooks_.wait_for_changes(1), 1);
    EXPECT_EQ(paste("UTF8_STRING"), "ours \xE2\x9C\x93");
    // The header that build_html_format added is gone again: other programs get the bare HTML.
    EXPECT_EQ(paste("text/html"), "<i>ours</i>");

    // A manager takes the write over: still ours, no change.
    auto manager = x11::testing::ClipboardManager::start(session_->display());
    ASSERT_TRUE(manager);
    write_text("ours again");
    ASSERT_TRUE(manager->wait_for_takeovers(1, 60s));
    // Holds before and after the listener has settled the takeover, as the owner stays ours until
    // a change is counted.
    EXPECT_EQ(clipboard_->owner().kind, OwnerKind::listener);
    EXPECT_EQ(paste("UTF8_STRING"), "ours again");
    // Its quit empties the clipboard, a change, counted only after the takeover is settled.
    manager.reset();
    // If the takeover is still being checked, the quit queues behind it. The listener then drops
    // the takeover, either as an echo or as already replaced, and counts only the quit.
    ASSERT_TRUE(eventually([&] { return clipboard_->owner().kind == OwnerKind::none; }));
    EXPECT_EQ(hooks_.wait_for_changes(3), 3) << "our two writes and the quit";
    EXPECT_EQ(clipboard_->sequence_number(), start + 3);
}

// A paste into a terminal offers our write as PRIMARY too: only while the clipboard holds that
// write (also when a manager took it over), and without counting a change.
TEST_F(X11SystemClipboardTest, OurWriteIsOfferedAsPrimaryWhileTheClipboardHoldsIt) {
    auto primary = [&] {
        return x11::testing::run_program({"xclip", "-selection", "primary", "-o", "-t", "UTF8_STRING"}, {},
                                         60s)
            .out;
    };
    write_text("for the terminal \xE2\x9C\x93");
    const auto written = clipboard_->sequence_number();
    ASSERT_EQ(hooks_.wait_for_changes(1), 1);
    // The number must equal the current count, so a caller holding an outdated one cannot offer a
    // later write by mistake.
    EXPECT_FALSE(clipboard_->offer_as_primary(written - 1)) << "an older write";
    ASSERT_TRUE(clipboard_->offer_as_primary(written));
    EXPECT_EQ(primary(), "for the terminal \xE2\x9C\x93");
    EXPECT_EQ(paste("UTF8_STRING"), "for the terminal \xE2\x9C\x93");
    EXPECT_EQ(clipboard_->sequence_number(), written);
    EXPECT_EQ(clipboard_->owner().kind, OwnerKind::listener);

    auto manager = x11::testing::ClipboardManager::start(session_->display());
    ASSERT_TRUE(manager);
    write_text("kept by a manager");
    ASSERT_TRUE(manager->wait_for_takeovers(1, 60s));
    const auto kept = clipboard_->sequence_number();
    // The second write adds one and the takeover none, whether or not the listener has settled it
    // yet.
    EXPECT_EQ(kept, written + 1);
    // The targets come from the copy kept at the write, so the manager is not asked for them.
    ASSERT_TRUE(clipboard_->offer_as_primary(kept));
    EXPECT_EQ(primary(), "kept by a manager");
    manager.reset();
    ASSERT_TRUE(eventually([&] { return clipboard_->owner().kind == OwnerKind::none; }));
    // The number is current here; the refusal comes from the owner, which is no longer the
    // listener.
    EXPECT_FALSE(clipboard_->offer_as_primary(clipboard_->sequence_number())) << "the clipboard is empty";
    EXPECT_EQ(primary(), "kept by a manager") << "PRIMARY outlives the clipboard's change";

    // The count goes on one by one: the offers added none.
    Child xclip = Child::start({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "theirs");
    ASSERT_TRUE(eventually([&] { return clipboard_->owner().kind == OwnerKind::foreign; }));
    // Owner and count change under one lock, so once the foreign owner is seen its copy is
    // counted: the quit makes kept + 1, the copy kept + 2.
    EXPECT_EQ(clipboard_->sequence_number(), kept + 2) << "the manager's quit and the copy";
    EXPECT_EQ(hooks_.wait_for_changes(4), 4);
    EXPECT_FALSE(clipboard_->offer_as_primary(clipboard_->sequence_number())) << "not our write";
}

TEST_F(X11SystemClipboardTest, AnOwnerThatQuitsWhileItsOfferIsCheckedIsReplacedNotCounted) {
    // A manager may take our write over and quit before it has answered whether it holds our
    // write: what it held can no longer be asked for, and only its end is a change.
    const auto start = clipboard_->sequence_number();
    write_text("ours");
    ASSERT_EQ(hooks_.wait_for_changes(1), 1);
    {
        x11::testing::ScriptedOwner silent(session_->display(), x11::testing::Misbehaviour::silent, "ours");
        // A request shows that the listener is now waiting for this owner's answer. Leaving the
        // block destroys the owner in the middle of that check.
        ASSERT_TRUE(eventually([&] { return !silent.requested().empty(); })) << "the check never began";
    }
    ASSERT_TRUE(eventually([&] { return clipboard_->owner().kind == OwnerKind::none; }));
    // The silent owner would make it start + 3 if it were counted. The check ends with the owner
    // counter moved on, so that entry is dropped and the quit behind it is counted.
    EXPECT_EQ(clipboard_->sequence_number(), start + 2) << "our write and the quit";
    write_text("next");
    EXPECT_EQ(hooks_.wait_for_changes(3), 3);
    EXPECT_EQ(clipboard_->sequence_number(), start + 3);
}

TEST_F(X11SystemClipboardTest, WritesOfWhatNoTargetCarriesAreRefused) {
    auto session = clipboard_->open();
    ASSERT_TRUE(session);
    EXPECT_FALSE((*session)->set(format::unicode_text, text_block("x"))) << "not emptied";
    ASSERT_TRUE((*session)->empty());
    EXPECT_FALSE((*session)->set("CanIncludeInClipboardHistory", Bytes{1, 0, 0, 0}));
    // In little-endian order 00 D8 is the unit 0xD800, a high surrogate, and the zero unit after
    // it is no low surrogate to complete it.
    EXPECT_FALSE((*session)->set(format::unicode_text, Bytes{0x00, 0xD8, 0, 0})) << "an unpaired surrogate";
    EXPECT_TRUE((*session)->set(format::unicode_text, text_block("kept")));
    // The refused calls added nothing to the session, so closing it offers only the accepted text.
    session->reset();
    EXPECT_EQ(paste("UTF8_STRING"), "kept");
}

}  // namespace
}  // namespace quorvel::linux_desktop
