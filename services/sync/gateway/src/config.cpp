/*
 * Turns the text of a settings file into a GatewayConfig, or into a message that says what to
 * correct. load_config reads the file and hands its text to parse_config, which finds the name on
 * a line in the table from setters() and lets the Setter there convert and store the value. A
 * Setter judges one value by itself; check then judges the finished config, so rules that join
 * several settings hold whatever order the lines come in. The first error ends the work, and its
 * message gains the line number, the name and the path on its way out.
 */
#include "config.hpp"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace quorvel::sync {
namespace {

// The result is a view into the given text and lives no longer than that text. Stripping \r lets
// files with CRLF line ends through; text of nothing but blanks gives an empty view.
std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::expected<int, std::string> read_int(std::string_view value, int low, int high) {
    int number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character that does not fit, so end must have reached the end
    // of the value: 80x yields 80 with end at the x and is refused. An empty value, or one too
    // large for an int, is reported through ec.
    if (ec != std::errc() || end != value.data() + value.size() || number < low || number > high) {
        return std::unexpected("must be a whole number from " + std::to_string(low) + " to " +
                               std::to_string(high));
    }
    return number;
}

std::expected<bool, std::string> read_switch(std::string_view value) {
    if (value == "on" || value == "true" || value == "yes") return true;
    if (value == "off" || value == "false" || value == "no") return false;
    return std::unexpected("must be on or off");
}

using Setter = std::function<std::expected<void, std::string>(GatewayConfig&, std::string_view)>;

// Field follows from the member pointer, so one template serves strings, paths and optional paths.
// Field(value) makes an owned copy, which is needed because value points into text that the config
// outlives.
template <class Field>
Setter text_setter(Field GatewayConfig::*field) {
    return [field](GatewayConfig& config, std::string_view value) -> std::expected<void, std::string> {
        config.*field = Field(value);
        return {};
    };
}

Setter int_setter(int GatewayConfig::*field, int low, int high) {
    // The captures are by value because the Setter stays in the static table long after this call
    // has returned. The field is written after the number has passed, so a refused value leaves
    // the config as it was.
    return [=](GatewayConfig& config, std::string_view value) -> std::expected<void, std::string> {
        auto number = read_int(value, low, high);
        if (!number) return std::unexpected(number.error());
        config.*field = *number;
        return {};
    };
}

Setter switch_setter(bool GatewayConfig::*field) {
    return [=](GatewayConfig& config, std::string_view value) -> std::expected<void, std::string> {
        auto on = read_switch(value);
        if (!on) return std::unexpected(on.error());
        config.*field = *on;
        return {};
    };
}

// Built at the first call and shared from then on; std::less<> lets find() take a string_view
// without making a string of it. A new setting needs a row here, or parse_config refuses its name.
// The bounds apply to written values: worker_threads = 0 is refused, and that default is reached
// by leaving the line out.
const std::map<std::string, Setter, std::less<>>& setters() {
    static const std::map<std::string, Setter, std::less<>> table = {
        {"listen_host", text_setter(&GatewayConfig::listen_host)},
        {"listen_port", int_setter(&GatewayConfig::listen_port, 0, 65535)},
        {"ready_file", text_setter(&GatewayConfig::ready_file)},
        {"tls_certificate", text_setter(&GatewayConfig::tls_certificate)},
        {"tls_private_key", text_setter(&GatewayConfig::tls_private_key)},
        {"database", text_setter(&GatewayConfig::database)},
        {"database_connections", int_setter(&GatewayConfig::database_connections, 1, 512)},
        {"worker_threads", int_setter(&GatewayConfig::worker_threads, 1, 4096)},
        {"max_connections", int_setter(&GatewayConfig::max_connections, 1, 1'000'000)},
        {"max_connections_per_address",
         int_setter(&GatewayConfig::max_connections_per_address, 1, 1'000'000)},
        {"tls_handshake_seconds", int_setter(&GatewayConfig::tls_handshake_seconds, 1, 300)},
        {"idle_seconds", int_setter(&GatewayConfig::idle_seconds, 1, 3600)},
        {"request_header_seconds", int_setter(&GatewayConfig::request_header_seconds, 1, 300)},
        {"max_body_memory_mib", int_setter(&GatewayConfig::max_body_memory_mib, 1, 65536)},
        {"jwt_key_file", text_setter(&GatewayConfig::jwt_key_file)},
        {"trusted_origin",
         [](GatewayConfig& config, std::string_view value) -> std::expected<void, std::string> {
             if (!value.starts_with("https://") || value.find('/', 8) != std::string_view::npos) {
                 return std::unexpected("must be https:// followed by a host and an optional port");
             }
             config.trusted_origins.emplace_back(value);
             return {};
         }},
        {"mail",
         [](GatewayConfig& config, std::string_view value) -> std::expected<void, std::string> {
             if (value == "smtp") {
                 config.mail = MailMode::smtp;
             } else if (value == "sink") {
                 config.mail = MailMode::sink;
             } else {
                 return std::unexpected("must be smtp or sink");
             }
             return {};
         }},
        {"smtp_url", text_setter(&GatewayConfig::smtp_url)},
        {"smtp_user", text_setter(&GatewayConfig::smtp_user)},
        {"smtp_password_file", text_setter(&GatewayConfig::smtp_password_file)},
        {"smtp_starttls", switch_setter(&GatewayConfig::smtp_starttls)},
        {"mail_from", text_setter(&GatewayConfig::mail_from)},
        {"test_hooks", switch_setter(&GatewayConfig::test_hooks)},
        {"admin_token_file", text_setter(&GatewayConfig::admin_token_file)},
    };
    return table;
}

// What no gateway can start without, and the combinations that would be unsafe.
std::expected<void, std::string> check(const GatewayConfig& config) {
    for (auto [name, missing] : {std::pair{"tls_certificate", config.tls_certificate.empty()},
                                 std::pair{"tls_private_key", config.tls_private_key.empty()},
                                 std::pair{"database", config.database.empty()},
                                 std::pair{"jwt_key_file", config.jwt_key_file.empty()}}) {
        if (missing) return std::unexpected(std::string(name) + " is required");
    }
    // smtp is the default mode, so a file with no mail line must also give smtp_url and mail_from.
    if (config.mail == MailMode::smtp) {
        if (!config.smtp_url.starts_with("smtp://") && !config.smtp_url.starts_with("smtps://")) {
            return std::unexpected("smtp_url must start with smtp:// or smtps:// when mail = smtp");
        }
        if (config.mail_from.empty()) return std::unexpected("mail_from is required when mail = smtp");
    }
    // The sink keeps codes readable in the database and the hooks reset it: neither may serve
    // anyone but the machine's own tests.
    if (config.mail == MailMode::sink && !config.test_hooks) {
        return std::unexpected("mail = sink needs test_hooks = on");
    }
    if (config.test_hooks) {
        // The default listen_host is a loopback address, so a file that leaves it out passes here.
        if (!is_loopback_address(config.listen_host)) {
            return std::unexpected("test_hooks = on needs a loopback listen_host");
        }
        if (!config.admin_token_file) return std::unexpected("test_hooks = on needs admin_token_file");
    }
    if (config.listen_port == 0 && !config.ready_file) {
        return std::unexpected("listen_port = 0 needs a ready_file to report the port in");
    }
    return {};
}

}  // namespace

std::expected<GatewayConfig, std::string> parse_config(std::string_view text) {
    GatewayConfig config;
    std::set<std::string, std::less<>> seen;
    std::size_t line_number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line's real place in the file.
        ++line_number;
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // Without a newline, end is npos and the line was all that remained, so the empty view
        // ends the loop. Adding 1 to npos would wrap to 0 and read the same line for ever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto where = "line " + std::to_string(line_number) + ": ";
        // The first equals sign divides the line, so a value may hold more of them, as in database
        // = host=/run/postgresql dbname=x.
        auto equals = line.find('=');
        if (equals == std::string_view::npos) return std::unexpected(where + "expected name = value");
        std::string_view name = trim(line.substr(0, equals));
        std::string_view value = trim(line.substr(equals + 1));
        auto setter = setters().find(name);
        if (setter == setters().end()) return std::unexpected(where + "unknown setting " + std::string(name));
        // trusted_origin appends to a list and may repeat. For other names emplace reports false
        // the second time, even when both lines give the same value.
        if (name != "trusted_origin" && !seen.emplace(name).second) {
            return std::unexpected(where + std::string(name) + " is set twice");
        }
        if (auto set = setter->second(config, value); !set) {
            return std::unexpected(where + std::string(name) + " " + set.error());
        }
    }
    // These errors concern the settings as a whole and so carry no line number.
    if (auto checked = check(config); !checked) return std::unexpected(checked.error());
    return config;
}

std::expected<GatewayConfig, std::string> load_config(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) return std::unexpected("cannot read " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    // The temporary string lives until parse_config has returned, which is long enough because the
    // config holds copies and no views.
    auto config = parse_config(text.str());
    if (!config) return std::unexpected(path.string() + ": " + config.error());
    return config;
}

bool is_loopback_address(std::string_view address) {
    if (address.starts_with("::ffff:")) address.remove_prefix(7);
    return address == "::1" || address == "localhost" || address.starts_with("127.");
}

}  // namespace quorvel::sync
