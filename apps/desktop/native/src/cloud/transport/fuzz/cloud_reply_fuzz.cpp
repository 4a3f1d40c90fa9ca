// Reads arbitrary bytes as a reply of the service: the first two bytes pick the status (100 to
// 599), the rest is the body, read under a small cap. Nothing may crash; a body over the cap always
// fails with its text; a 2xx status gives exactly the body's JSON; any other status gives one of
// the error table's texts, never a value.
#include <array>

#include "cloud/transport/cloud_json.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace quorvel::desktop::cloud;

constexpr std::size_t cap = 256;

bool starts_with(const std::string& text, std::string_view head) {
    return text.compare(0, head.size(), head) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    HttpReply reply;
    reply.status = 100 + (data[0] << 8 | data[1]) % 500;
    reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    auto value = read_cloud_json(reply, cap);
    if (reply.body.size() > cap) {
        QUORVEL_FUZZ_CHECK(!value && value.error().message == reply_text::too_large);
        return 0;
    }
    if (reply.status >= 200 && reply.status <= 299) {
        auto parsed = parse_json(reply.body);
        QUORVEL_FUZZ_CHECK(value.has_value() == parsed.has_value());
        if (value)
            QUORVEL_FUZZ_CHECK(*value == *parsed);
        else
            QUORVEL_FUZZ_CHECK(value.error().message == reply_text::invalid);
        return 0;
    }
    QUORVEL_FUZZ_CHECK(!value);
    const std::string& text = value.error().message;
    const std::array<std::string_view, 3> mapped{reply_text::too_many_attempts, reply_text::bad_code,
                                                 reply_text::quota};
    QUORVEL_FUZZ_CHECK(std::find(mapped.begin(), mapped.end(), text) != mapped.end() ||
                       (starts_with(text, reply_text::request_failed_head) &&
                        text == std::string(reply_text::request_failed_head) + std::to_string(reply.status) +
                                    std::string(reply_text::request_failed_tail)));
    return 0;
}
