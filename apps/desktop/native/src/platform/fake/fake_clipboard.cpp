/*
 * Keeps a clipboard in memory under one mutex, with one condition variable that announces every
 * kind of state change. A program's write is collected in a session and published when the session
 * closes, while a test's copy replaces the content directly. Both paths end in changed_locked(),
 * which raises the sequence number and queues a notification for the thread that is inside
 * listen(). That thread delivers the queue one entry at a time with the mutex released, so its
 * hooks may call back into the clipboard. A listener has to be running before open() hands out a
 * session.
 */
#include "platform/fake/fake_clipboard.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::platform::fake {

// Collects a write privately, so the board shows the old content until close(). The mutex is taken
// per call and not for the life of the session, so a test can change the content between two
// reads.
class FakeClipboard::Session final : public ClipboardSession {
  public:
    explicit Session(FakeClipboard& board) : board_(board) {}
    ~Session() override { (void)close(); }

    Status close() override {
        // Clearing the flag first makes close() act once: the destructor calls it again after an
        // explicit close and finds nothing to do. It also means that a failed close is not retried
        // by the destructor. A session that only read leaves here without counting as a write.
        if (!std::exchange(emptied_, false)) return {};
        if (auto st = board_.failures_.check("close"); !st) return st;
        std::lock_guard lock(board_.mutex_);
        // When a name was set twice the later bytes win here, while writes_ still records both in
        // order.
        FormatContents now;
        for (auto& [name, bytes] : written_) now[name] = bytes;
        board_.contents_ = std::move(now);
        board_.owner_ = {OwnerKind::listener, no_window};
        // Moves the list away, so it must come after the loop that copies from it.
        board_.writes_.push_back(std::move(written_));
        board_.changed_locked();
        // Runs under the same lock as the publication, so no other thread sees the program as
        // owner in between. One close then counts as two changes: from sequence 1 the board goes
        // to 3, with two notifications queued.
        if (auto take_over = std::exchange(board_.take_over_, std::nullopt)) {
            board_.contents_ = std::move(take_over->first);
            board_.owner_ = {OwnerKind::foreign, take_over->second};
            board_.changed_locked();
        }
        return {};
    }

    // True for a format whose block is empty too, although read() answers that one like a missing
    // format. Scripted reads are not considered.
    bool has_format(std::string_view name) override {
        std::lock_guard lock(board_.mutex_);
        return board_.contents_.contains(name);
    }

    FormatRead read(std::string_view name, std::size_t max_bytes) override {
        std::lock_guard lock(board_.mutex_);
        // A scripted answer is used once and bypasses both the content and the size limit.
        if (auto it = board_.scripted_reads_.find(name); it != board_.scripted_reads_.end()) {
            FormatRead scripted = std::move(it->second);
            board_.scripted_reads_.erase(it);
            return scripted;
        }
        auto it = board_.contents_.find(name);
        if (it == board_.contents_.end() || it->second.empty()) return {};
        // The limit is inclusive: with max_bytes 10, a block of 10 bytes is returned and one of 11
        // is too large.
        if (it->second.size() > max_bytes) return {FormatRead::Outcome::too_large, {}, {}};
        return {FormatRead::Outcome::data, it->second, {}};
    }

    Status empty() override {
        if (auto st = board_.failures_.check("empty"); !st) return st;
        // This flag is what makes close() publish; set() does not raise it. A second empty() in
        // the same session discards what was set so far.
        emptied_ = true;
        written_.clear();
        return {};
    }

    Status set(std::string_view name, ByteView bytes) override {
        if (auto st = board_.failures_.check("set"); !st) return st;
        written_.emplace_back(std::string(name), Bytes(bytes.begin(), bytes.end()));
        return {};
    }

  private:
    FakeClipboard& board_;
    bool emptied_ = false;
    std::vector<std::pair<std::string, Bytes>> written_;
};

// The caller must hold mutex_. Changes made while nobody listens raise the sequence number but are
// not queued, so a later listener is not told of them.
void FakeClipboard::changed_locked() {
    ++sequence_;
    if (listening_) ++pending_changes_;
    wake_.notify_all();
}

ClipboardSequence FakeClipboard::sequence_number() {
    std::lock_guard lock(mutex_);
    return sequence_;
}

ClipboardOwner FakeClipboard::owner() {
    std::lock_guard lock(mutex_);
    return owner_;
}

// Blocks the calling thread until end_listener() or shutdown(). A refused start is reported
// through hooks.ready, after unlocking so that the hook can use the clipboard.
void FakeClipboard::listen(ClipboardListenerHooks& hooks) {
    std::unique_lock lock(mutex_);
    if (listener_failure_ || listening_ || shut_down_) {
        std::string text = listener_failure_ ? *listener_failure_ : "Listener already exists";
        lock.unlock();
        hooks.ready(fail(text));
        return;
    }
    listening_ = true;
    // A stalled listener counts as listening, so open() works, but neither ready nor changed is
    // called.
    if (stall_listener_) {
        wake_.wait(lock, [&] { return shut_down_ || end_requested_; });
    } else {
        lock.unlock();
        hooks.ready({});
        lock.lock();
    }
    while (!shut_down_ && !end_requested_) {
        if (pending_changes_ == 0 || notifications_held_) {
            wake_.wait(lock);
            continue;
        }
        // Taken off the queue before the hook runs, so a change made during the hook adds its own
        // entry and is delivered on a later round.
        --pending_changes_;
        // Covers the time when the queue may already be empty but the hook has not returned;
        // wait_until_notified() checks both.
        delivering_ = true;
        lock.unlock();
        hooks.changed();
        lock.lock();
        delivering_ = false;
        wake_.notify_all();
    }
    // Resetting the request and the queue lets another listen() start afresh. shut_down_ stays
    // set, so after a shutdown further listeners are refused.
    listening_ = false;
    end_requested_ = false;
    pending_changes_ = 0;
    // Ownership ends with the listener, but the content stays on the clipboard.
    if (owner_.kind == OwnerKind::listener) owner_ = {};
    wake_.notify_all();
}

Result<std::unique_ptr<ClipboardSession>> FakeClipboard::open() {
    std::unique_lock lock(mutex_);
    if (opens_blocked_) {
        // Announced before waiting so that wait_for_blocked_opens() can see this caller. The wait
        // gives up the mutex, so the test can change the content meanwhile.
        ++blocked_opens_;
        wake_.notify_all();
        wake_.wait(lock, [&] { return !opens_blocked_ || shut_down_; });
        --blocked_opens_;
    }
    // Counts refused opens as well, and a blocked one once it is let through.
    ++opens_;
    // Checked before the busy counter, so an open without a listener does not use up one of the
    // held opens.
    if (!listening_) return fail("no listener window");
    if (busy_opens_ > 0) {
        --busy_opens_;
        return fail("the clipboard is open in another program");
    }
    return std::make_unique<Session>(*this);
}

bool FakeClipboard::register_format(std::string_view name) {
    std::lock_guard lock(mutex_);
    return std::find(refused_names_.begin(), refused_names_.end(), name) == refused_names_.end();
}

bool FakeClipboard::offer_as_primary(ClipboardSequence own_write) {
    if (!failures_.check("offer_as_primary")) return false;
    std::lock_guard lock(mutex_);
    // Any change after the program's write makes the offer void: with own_write 5 and the sequence
    // now at 6, the earlier primary content is kept.
    if (sequence_ != own_write) return false;
    primary_ = contents_;
    return true;
}

std::optional<FormatContents> FakeClipboard::primary() const {
    std::lock_guard lock(mutex_);
    return primary_;
}

void FakeClipboard::copy(FormatContents formats, WindowId owner_window) {
    std::lock_guard lock(mutex_);
    contents_ = std::move(formats);
    owner_ = owner_window == no_window ? ClipboardOwner{} : ClipboardOwner{OwnerKind::foreign, owner_window};
    changed_locked();
}

void FakeClipboard::copy_after_next_write(FormatContents formats, WindowId owner_window) {
    std::lock_guard lock(mutex_);
    take_over_.emplace(std::move(formats), owner_window);
}

// Stores each unit low byte first and ends with a two-byte zero: "A" (0x0041) becomes 41 00 00 00.
void FakeClipboard::copy_text(std::u16string_view text, WindowId owner_window) {
    Bytes block;
    for (char16_t unit : text) {
        block.push_back(std::uint8_t(unit & 0xff));
        block.push_back(std::uint8_t(unit >> 8));
    }
    block.push_back(0);
    block.push_back(0);
    copy({{std::string(format::unicode_text), std::move(block)}}, owner_window);
}

FormatContents FakeClipboard::contents() const {
    std::lock_guard lock(mutex_);
    return contents_;
}

void FakeClipboard::hold_open(int count) {
    std::lock_guard lock(mutex_);
    busy_opens_ = count;
}

void FakeClipboard::fail_listener(std::string text) {
    std::lock_guard lock(mutex_);
    listener_failure_ = std::move(text);
}

void FakeClipboard::stall_listener() {
    std::lock_guard lock(mutex_);
    stall_listener_ = true;
}

// Must not be called from a listener hook: the listening thread would then wait for its own
// return.
void FakeClipboard::end_listener() {
    std::unique_lock lock(mutex_);
    if (!listening_) return;
    end_requested_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return !listening_; });
}

void FakeClipboard::hold_notifications(bool hold) {
    std::lock_guard lock(mutex_);
    notifications_held_ = hold;
    wake_.notify_all();
}

// False on timeout, which is also the outcome when changes are queued and notifications stay held.
bool FakeClipboard::wait_until_notified(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return pending_changes_ == 0 && !delivering_; });
}

void FakeClipboard::block_opens(bool block) {
    std::lock_guard lock(mutex_);
    opens_blocked_ = block;
    wake_.notify_all();
}

bool FakeClipboard::wait_for_blocked_opens(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [&] { return blocked_opens_ >= count; });
}

void FakeClipboard::script_read(std::string name, FormatRead read) {
    std::lock_guard lock(mutex_);
    scripted_reads_[std::move(name)] = std::move(read);
}

void FakeClipboard::refuse_format_name(std::string name) {
    std::lock_guard lock(mutex_);
    refused_names_.push_back(std::move(name));
}

bool FakeClipboard::listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

std::vector<std::vector<std::pair<std::string, Bytes>>> FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

int FakeClipboard::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

// Releases blocked opens too. It does not wait for listen() to return, so the owner of that thread
// still has to join it.
void FakeClipboard::shutdown() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    wake_.notify_all();
}

}  // namespace quorvel::platform::fake
