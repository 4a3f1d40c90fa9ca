#pragma once
// One content part of a pulled event, read in the background while the pass watches whether sync
// was switched off, a pairing screen opened, a command waits for the CloudRuntime lock, or newer
// content was committed on the account. A stalled transfer therefore never holds the pass (and the
// lock) beyond one slice of 50 ms once it is told to stop, a large item gives way to a newer one,
// and a part that does not come ends with the client's time-out text "云端分块读取超时" (15 s
// without a byte, 300 s in all, so that a slow link that still moves gets its part).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud/transport/cloud_json.hpp"

namespace quorvel::desktop::cloud {

struct CloudState;
struct CloudRuntime;

namespace part_text {
inline constexpr std::string_view interrupted = "云端分块读取已中断";
inline constexpr std::string_view timed_out = background_timed_out_text;
}  // namespace part_text

// The pacing of a read. Real time: the reply comes over the network.
struct PartReaderTiming {
    // Whether newer content on the account ends the read (live and backfill events); a history
    // download takes its events whole and only stops for the stop conditions.
    bool give_way = true;
    std::chrono::milliseconds slice{50};
    std::chrono::milliseconds head_after{500};
    std::chrono::milliseconds head_after_failure{1000};
    // How much longer than the client's own limit the reader waits for the reply's delivery, and
    // its limit when the client has none.
    std::chrono::milliseconds limit_grace{5000};
    std::chrono::milliseconds limit_without_client{30'000};
    // A head read's own limit: it is small, and the next one starts only once it is done.
    std::chrono::milliseconds head_limit{30'000};
};

// The part's reply, or none when newer content superseded it.
Result<std::optional<JsonValue>> read_cloud_parts(CloudState& state, CloudRuntime& runtime,
                                                  std::string_view event_id, std::uint64_t part,
                                                  const PartReaderTiming& timing = {});

}  // namespace quorvel::desktop::cloud
