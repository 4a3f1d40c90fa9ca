/*
 * Gathers a device type and a system version from probes that may fail, and fills a profile from
 * whatever they give. build_device_profile() drives it: the chassis query is polled first, its
 * output is parsed, and the device name is searched when that yields no type. Parsing helpers
 * return an empty optional or fallback text in place of errors, so a bad probe only moves on to
 * the next choice.
 */
#include "cloud/device_profile.hpp"

#include <array>
#include <charconv>
#include <map>

#include "quorvel/support/unicode.hpp"

namespace quorvel::desktop::cloud {
namespace {

constexpr std::array<int, 8> portable_chassis{8, 9, 10, 11, 14, 30, 31, 32};

// Rows with fewer than five keywords leave empty views at the end. The search must skip those,
// since an empty keyword is found in every name.
struct KeywordTable {
    std::string_view type;
    std::array<std::string_view, 5> keywords;
};
// Row order decides when several match: "android tablet" is a tablet because that row is tried
// before the one with "android".
constexpr std::array<KeywordTable, 3> keyword_tables{{
    {"tablet", {"ipad", "tablet", "平板"}},
    {"smartphone", {"iphone", "phone", "android", "手机"}},
    {"laptop", {"macbook", "laptop", "notebook", "thinkpad", "笔记本"}},
}};

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // A non-space character exists at this point, so find_last_not_of cannot return npos.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The whole piece must be a number from 0 to 255. from_chars accepts no plus sign, so one is
// removed first; "+9" gives 9, while "++9", "-9" and "10x" give nothing.
std::optional<int> chassis_number(std::string_view piece) {
    piece = trim_white_space(piece);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error != std::errc() || end != piece.data() + piece.size() || value > 255) return std::nullopt;
    return static_cast<int>(value);
}

// Blocks the caller, sleeping between polls, until the query finishes, fails or runs out of time.
std::optional<std::string> query_chassis(platform::System& system, platform::Clock& clock) {
    using State = platform::ChassisQuery::Poll::State;
    auto query = system.start_chassis_query();
    if (!query) return std::nullopt;
    const auto deadline = clock.monotonic_now() + chassis_deadline;
    for (;;) {
        auto poll = (*query)->poll();
        // Tested before the deadline, so output that is ready on the last poll still counts.
        if (poll.state == State::done) return std::move(poll.output);
        if (poll.state == State::failed || clock.monotonic_now() >= deadline) {
            (*query)->stop();
            return std::nullopt;
        }
        clock.sleep_for(chassis_poll_interval);
    }
}

// One os-release value: unquoted, or in double quotes (backslash escapes) or single quotes.
std::string unquote(std::string_view value) {
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    // Single-quoted text is taken as it stands, without escapes.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string out;
    value = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash is dropped and the character after it is kept literally, so \" becomes a
        // plain quote. A backslash at the very end has nothing to escape and stays.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

// Blank lines, comments and lines without "=" are skipped. Only the first "=" splits a line, so
// values may contain more, and a repeated name keeps its last value.
std::map<std::string, std::string> os_release_values(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim_ascii_space(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        values[std::string(line.substr(0, equals))] = unquote(line.substr(equals + 1));
    }
    return values;
}

// At most `limit` bytes, never cutting a character in two.
std::string cut_to(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // Steps back over UTF-8 continuation bytes to the start of a character. With a limit of 128
    // and a three-byte character at offset 127, end moves from 128 to 127 and the whole character
    // goes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    return text;
}

}  // namespace

std::optional<std::string> device_type_of_chassis(std::string_view output) {
    // Pieces that are no number are skipped rather than ending the search: "x, 3, 10" passes over
    // the first two and answers "laptop" for 10. The last piece has no comma after it, which ends
    // the loop.
    while (true) {
        std::size_t comma = output.find(',');
        if (auto number = chassis_number(output.substr(0, comma))) {
            for (int portable : portable_chassis) {
                if (*number == portable) return std::string("laptop");
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        output.remove_prefix(comma + 1);
    }
}

std::optional<std::string> device_type_of_name(std::string_view device_name) {
    const std::string lowered = to_lower_full(device_name);
    for (const KeywordTable& table : keyword_tables) {
        for (std::string_view keyword : table.keywords) {
            if (!keyword.empty() && lowered.find(keyword) != std::string::npos)
                return std::string(table.type);
        }
    }
    return std::nullopt;
}

std::string windows_system_version(std::string_view build_number, std::string_view display_version,
                                   std::string_view product_name) {
    if (build_number.empty()) return "Windows（版本未知）";
    std::string product(product_name);
    std::uint32_t build = 0;
    auto [end, error] =
        std::from_chars(build_number.data(), build_number.data() + build_number.size(), build);
    // The build must be a number in full to be compared; one that is not still appears in the text
    // but never changes the product name.
    bool reads = error == std::errc() && end == build_number.data() + build_number.size();
    if (reads && build >= 22000 && product.find("Server") == std::string::npos) {
        // Both names are ten characters long, so searching on from at + old_name.size() lands just
        // behind the replacement. "Windows 10 Pro", "23H2" and "22631" give "Windows 11 Pro 23H2
        // (Build 22631)".
        constexpr std::string_view old_name = "Windows 10";
        for (std::size_t at = product.find(old_name); at != std::string::npos;
             at = product.find(old_name, at + old_name.size())) {
            product.replace(at, old_name.size(), "Windows 11");
        }
    }
    if (product.empty()) product = "Windows";
    return product + " " + std::string(display_version) + " (Build " + std::string(build_number) + ")";
}

std::string linux_system_version(const std::optional<std::string>& os_release) {
    std::string version;
    if (os_release) {
        auto values = os_release_values(*os_release);
        if (auto pretty = values.find("PRETTY_NAME"); pretty != values.end() && !pretty->second.empty()) {
            version = pretty->second;
        } else if (auto name = values.find("NAME"); name != values.end() && !name->second.empty()) {
            version = name->second;
            // VERSION is added only to NAME; a PRETTY_NAME is used alone.
            if (auto v = values.find("VERSION"); v != values.end() && !v->second.empty())
                version += " " + v->second;
        }
    }
    // Validity is checked before cutting, because cut_to() finds character boundaries only in
    // valid UTF-8.
    if (version.empty() || !is_valid_utf8(version)) return "Linux（版本未知）";
    return cut_to(std::move(version), max_system_version_bytes);
}

DeviceProfile build_device_profile(platform::System& system, platform::Clock& clock,
                                   const std::string& device_name) {
    std::optional<std::string> type;
    if (auto output = query_chassis(system, clock)) type = device_type_of_chassis(*output);
    // The name is also consulted when the query answered but listed no portable type, so chassis 3
    // with a name containing "laptop" still gives "laptop".
    if (!type) type = device_type_of_name(device_name);
    return DeviceProfile{device_name, system.platform_name(), type.value_or("monitor"),
                         linux_system_version(system.os_release())};
}

}  // namespace quorvel::desktop::cloud
