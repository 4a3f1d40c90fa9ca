/*
 * Waits for one part in short slices and, between them, checks the stop conditions, a deadline
 * and, where allowed, the account's head cursor. Both requests run as background tasks, each with
 * its own slot, and this loop is the only place that weighs their results. Leaving the loop drops
 * the slots without cancelling the tasks.
 */
#include "cloud/sync/part_reader.hpp"

#include "cloud/cloud_state.hpp"
#include "cloud/sync/background_read.hpp"
#include "cloud/sync/wire_readers.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::desktop::cloud {
namespace {

using Steady = std::chrono::steady_clock;

// Whether a head reply names a cursor past the one the pass works towards.
bool names_newer_head(const Result<JsonValue>& reply, std::uint64_t head) {
    // A failed reply or a missing or unreadable cursor counts as "not newer", so a bad head answer
    // never abandons a part.
    if (!reply) return false;
    const std::string* text = string_member(*reply, "cursor");
    if (!text) return false;
    auto cursor = read_cursor_text(*text);
    // Strictly greater: with a head of 41, a cursor of 41 changes nothing and 42 supersedes the
    // part.
    return cursor && *cursor > head;
}

}  // namespace

Result<std::optional<JsonValue>> read_cloud_parts(CloudState& state, CloudRuntime& runtime,
                                                  std::string_view event_id, std::uint64_t part,
                                                  const PartReaderTiming& timing) {
    QUORVEL_TRY_ASSIGN(PendingCloudReply reply,
                       grant_data_request(runtime, "part", JsonValue{{"id", event_id}, {"part", part}}));
    // The client ends a stalled request itself and hands over its time-out text; this limit only
    // backs it up, should the reply never be delivered.
    const Steady::time_point end =
        Steady::now() +
        runtime.async_http_client.settings().request_timeout.value_or(timing.limit_without_client) +
        timing.limit_grace;
    Steady::time_point head_due = Steady::now() + timing.head_after;
    std::optional<PendingCloudReply> head;
    for (;;) {
        // Checked before each wait, so a stop wins even over a part that is already there.
        if (pass_must_stop(state)) return gave_way_failure();
        if (Steady::now() >= end) return fail(std::string(part_text::timed_out));
        switch (reply.slot->wait_for(timing.slice)) {
            case ReplySlot::Outcome::ready: {
                QUORVEL_TRY_ASSIGN(JsonValue value, reply.slot->take());
                return std::optional<JsonValue>(std::move(value));
            }
            case ReplySlot::Outcome::closed:
                return fail(std::string(part_text::interrupted));
            case ReplySlot::Outcome::pending:
                break;
        }
        // Without give_way the head is never asked for, and an empty result cannot occur.
        if (!timing.give_way) continue;
        if (!head) {
            if (Steady::now() < head_due) continue;
            // Only one head read is open at a time. Failing to start one, for example on an
            // expired grant, ends the whole read.
            QUORVEL_TRY_ASSIGN(head,
                               grant_data_request(runtime, "head", JsonValue::object(), timing.head_limit));
            continue;
        }
        // Only a poll: the turn has already spent its slice waiting for the part.
        switch (head->slot->wait_for(std::chrono::milliseconds(0))) {
            case ReplySlot::Outcome::pending:
                continue;
            case ReplySlot::Outcome::closed:
                head.reset();
                head_due = Steady::now() + timing.head_after_failure;
                continue;
            case ReplySlot::Outcome::ready: {
                Result<JsonValue> answer = head->slot->take();
                head.reset();
                if (!answer) {
                    // A failed head read costs only a longer pause, 1000 ms instead of 500 by
                    // default.
                    head_due = Steady::now() + timing.head_after_failure;
                    continue;
                }
                if (names_newer_head(answer, runtime.recent.head)) return std::optional<JsonValue>();
                // Counted from the answer, not from the request, so slow head reads space
                // themselves out.
                head_due = Steady::now() + timing.head_after;
                continue;
            }
        }
    }
}

}  // namespace quorvel::desktop::cloud
