#pragma once
// The gateway's settings, read from a file of "name = value" lines ("#" starts a comment line).
// The service README says what each one does.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync {

enum class MailMode { smtp, sink };

struct GatewayConfig {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8443;  // 0: any free port, written to ready_file
    std::optional<std::filesystem::path> ready_file;
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_private_key;
    std::string database;  // a libpq connection string
    int database_connections = 16;
    int worker_threads = 0;  // requests handled at once; 0: as many as database_connections
    int max_connections = 4096;
    int max_connections_per_address = 256;
    int tls_handshake_seconds = 5;
    int idle_seconds = 30;           // a connection's wait for the first byte of a request
    int request_header_seconds = 5;  // for each request's header, from its first byte
    int max_body_memory_mib = 64;    // request bodies held at once
    std::filesystem::path jwt_key_file;
    std::vector<std::string> trusted_origins;

    MailMode mail = MailMode::smtp;
    std::string smtp_url;  // smtp://host:port or smtps://host:port
    std::string smtp_user;
    std::optional<std::filesystem::path> smtp_password_file;
    bool smtp_starttls = true;  // with smtp://, refuse a relay that does not offer STARTTLS
    std::string mail_from;

    bool test_hooks = false;
    std::optional<std::filesystem::path> admin_token_file;
};

std::expected<GatewayConfig, std::string> parse_config(std::string_view text);
std::expected<GatewayConfig, std::string> load_config(const std::filesystem::path& path);

// True for 127.0.0.0/8, ::1 and those addresses written as IPv4-mapped IPv6.
bool is_loopback_address(std::string_view address);

}  // namespace quorvel::sync
