#pragma once
// The notices of clipboard changes on their way from the listener to the capture worker: a bounded
// queue of clipboard sequence numbers with one sending and one receiving side. The sender never
// waits: a notice that does not fit is refused, so a flood of changes can never stall the
// listener. The receiver waits on the clock seam with a deadline.
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/api/clock.hpp"
#include "platform/api/types.hpp"

namespace quorvel::desktop::clipboard {

inline constexpr std::size_t notice_queue_capacity = 64;

class NoticeChannel;

class NoticeSender {
  public:
    explicit NoticeSender(std::shared_ptr<NoticeChannel> channel) : channel_(std::move(channel)) {}
    NoticeSender(NoticeSender&&) = default;
    NoticeSender& operator=(NoticeSender&&) = default;
    ~NoticeSender() { close(); }

    // Queues one notice without waiting; false when the queue is full or the receiver is gone.
    bool offer(platform::ClipboardSequence sequence) const;
    // No more notices come from this side: the receiver sees the queue closed once it is empty.
    void close() const;

  private:
    std::shared_ptr<NoticeChannel> channel_;
};

struct ReceivedNotice {
    enum class Kind { notice, timeout, closed };
    Kind kind = Kind::closed;
    platform::ClipboardSequence sequence = 0;  // for `notice`
};

class NoticeReceiver {
  public:
    explicit NoticeReceiver(std::shared_ptr<NoticeChannel> channel) : channel_(std::move(channel)) {}
    NoticeReceiver(NoticeReceiver&&) = default;
    NoticeReceiver& operator=(NoticeReceiver&&) = default;
    ~NoticeReceiver();

    // The oldest notice, waiting until `deadline` on `clock`'s monotonic time (none: no deadline).
    // Queued notices are still handed out after the sender closed; then `closed`.
    ReceivedNotice receive(platform::Clock& clock, std::optional<platform::Clock::Duration> deadline);

  private:
    std::shared_ptr<NoticeChannel> channel_;
};

std::pair<NoticeSender, NoticeReceiver> make_notice_queue(std::size_t capacity = notice_queue_capacity);

}  // namespace quorvel::desktop::clipboard
