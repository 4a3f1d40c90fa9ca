/*
 * Passes sequence numbers between two threads through one NoticeChannel, which the sender and the
 * receiver own jointly. One mutex guards the deque and both end flags. Either side may go first: a
 * closed sender leaves its queued notices to be drained, while a departed receiver discards them
 * and makes later offers fail.
 */
#include "clipboard/notice_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quorvel::desktop::clipboard {

class NoticeChannel {
  public:
    explicit NoticeChannel(std::size_t capacity) : capacity_(capacity) {}

    bool offer(platform::ClipboardSequence sequence) {
        std::lock_guard lock(mutex_);
        if (sender_closed_ || receiver_gone_ || notices_.size() >= capacity_) return false;
        notices_.push_back(sequence);
        arrived_.notify_one();
        return true;
    }

    void close_sender() {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
        arrived_.notify_all();
    }

    // Nobody is notified, since only the receiver waits on this channel.
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        notices_.clear();
    }

    ReceivedNotice receive(platform::Clock& clock, std::optional<platform::Clock::Duration> deadline) {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The queue is looked at before the closed flag, so notices queued before the close
            // are delivered first.
            if (!notices_.empty()) {
                platform::ClipboardSequence sequence = notices_.front();
                notices_.pop_front();
                return {ReceivedNotice::Kind::notice, sequence};
            }
            if (sender_closed_) return {ReceivedNotice::Kind::closed, 0};
            if (!deadline) {
                arrived_.wait(lock);
                continue;
            }
            // A timeout still hands out a notice that arrived at the last moment.
            if (clock.wait_until(lock, arrived_, *deadline) == std::cv_status::timeout && notices_.empty() &&
                !sender_closed_)
                return {ReceivedNotice::Kind::timeout, 0};
        }
    }

  private:
    // At this size offer refuses the new notice; the older ones stay.
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<platform::ClipboardSequence> notices_;
    bool sender_closed_ = false;
    bool receiver_gone_ = false;
};

bool NoticeSender::offer(platform::ClipboardSequence sequence) const {
    return channel_ && channel_->offer(sequence);
}

void NoticeSender::close() const {
    // A moved-from sender has no channel, and its destructor also comes through here.
    if (channel_) channel_->close_sender();
}

NoticeReceiver::~NoticeReceiver() {
    if (channel_) channel_->drop_receiver();
}

ReceivedNotice NoticeReceiver::receive(platform::Clock& clock,
                                       std::optional<platform::Clock::Duration> deadline) {
    // Needs a receiver that still holds its channel; a moved-from one does not.
    return channel_->receive(clock, deadline);
}

std::pair<NoticeSender, NoticeReceiver> make_notice_queue(std::size_t capacity) {
    auto channel = std::make_shared<NoticeChannel>(capacity);
    return {NoticeSender(channel), NoticeReceiver(channel)};
}

}  // namespace quorvel::desktop::clipboard
