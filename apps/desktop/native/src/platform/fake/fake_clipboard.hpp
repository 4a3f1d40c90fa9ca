#pragma once
// The clipboard of the fake world: contents by format name, an owner, a change counter and a
// listener thread that the program runs. Tests copy as another program would, hold the clipboard
// busy for a number of opens, script single reads, and look at what the program wrote. They can
// also hold the program's reads and its change notifications back, to arrange bursts and races.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/clipboard.hpp"
#include "platform/fake/failures.hpp"

namespace quorvel::platform::fake {

using FormatContents = std::map<std::string, Bytes, std::less<>>;

// Session operations fail by name: "empty", "set", "close" (a failed close leaves the clipboard as it
// was before the session); so does "offer_as_primary".
class FakeClipboard final : public Clipboard {
  public:
    ClipboardSequence sequence_number() override;
    ClipboardOwner owner() override;
    void listen(ClipboardListenerHooks& hooks) override;
    Result<std::unique_ptr<ClipboardSession>> open() override;
    bool register_format(std::string_view name) override;
    // Takes the content of the program's write as it stands while that write is still on the
    // clipboard.
    bool offer_as_primary(ClipboardSequence own_write) override;

    // Test side.
    // What the program last offered as the primary selection.
    std::optional<FormatContents> primary() const;
    // Another program replaces the content (owner: its window, or none).
    void copy(FormatContents formats, WindowId owner_window = no_window);
    void copy_text(std::u16string_view text, WindowId owner_window = no_window);
    // Another program replaces the content right after the program's next write session has
    // closed, before the program can look at the owner (a clipboard manager taking writes over).
    void copy_after_next_write(FormatContents formats, WindowId owner_window);
    FormatContents contents() const;
    // The next `count` opens fail as if another program held the clipboard.
    void hold_open(int count);
    // The listener reports this failure instead of starting.
    void fail_listener(std::string text);
    // The listener never reports whether it started (until it is ended).
    void stall_listener();
    // Ends the running listen() as the end of its process would (the listener window goes, and
    // with it the program's ownership of the clipboard) and waits until it has returned; another
    // listener may start afterwards.
    void end_listener();
    // While held, changes are counted but not delivered to the listener; on release it is told of
    // every one of them at once, each then reading the newest sequence number.
    void hold_notifications(bool hold);
    // Waits (real time) until the listener has been told of every change so far.
    bool wait_until_notified(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // While blocked, open() waits (real time) until unblocked; for catching a reader mid-read.
    void block_opens(bool block);
    // Waits (real time) until `count` open() calls are waiting on the block.
    bool wait_for_blocked_opens(std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next read of this format gives `read` instead of the content.
    void script_read(std::string name, FormatRead read);
    void refuse_format_name(std::string name);
    bool listening() const;
    // Every completed write session: the formats set, in order.
    std::vector<std::vector<std::pair<std::string, Bytes>>> writes() const;
    int opens() const;
    Failures& failures() { return failures_; }
    // Ends listen(); for tearing the world down.
    void shutdown();

  private:
    class Session;
    void changed_locked();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    ClipboardSequence sequence_ = 1;
    ClipboardOwner owner_;
    FormatContents contents_;
    std::optional<FormatContents> primary_;
    int busy_opens_ = 0;
    int opens_ = 0;
    bool listening_ = false;
    bool shut_down_ = false;
    bool end_requested_ = false;
    bool stall_listener_ = false;
    bool notifications_held_ = false;
    bool delivering_ = false;
    bool opens_blocked_ = false;
    std::size_t blocked_opens_ = 0;
    std::size_t pending_changes_ = 0;
    std::optional<std::string> listener_failure_;
    std::map<std::string, FormatRead, std::less<>> scripted_reads_;
    std::vector<std::string> refused_names_;
    std::vector<std::vector<std::pair<std::string, Bytes>>> writes_;
    std::optional<std::pair<FormatContents, WindowId>> take_over_;
    Failures failures_;
};

}  // namespace quorvel::platform::fake
