/*
 * Tests the settings parser on text held in memory, and the loopback test on its own. The parser's
 * cases start from the shared blocks required and smtp, which together make a file that is
 * accepted, and add or remove lines, so that a refusal can be traced to that one change. Errors
 * are matched by a part of their message, which also pins the setting they name.
 */
#include "config.hpp"

#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

// The four settings that check() demands whatever the mail mode. The database value has equals
// signs of its own, so it also shows that a line is divided at the first one.
const std::string required =
    "tls_certificate = /etc/q/cert.pem\n"
    "tls_private_key = /etc/q/key.pem\n"
    "database = host=/run/postgresql dbname=quorvel_sync\n"
    "jwt_key_file = /var/lib/q/jwt-key\n";
const std::string smtp = "smtp_url = smtp://relay.example:587\nmail_from = Quorvel <noreply@example.com>\n";

// The values differ from the defaults where a default exists, so a line that was read but not
// stored would show. The blanks around listen_host and the comment line test what the parser has
// to drop.
TEST(ConfigTest, ReadsEverySetting) {
    auto config = parse_config(required + smtp +
                               "# a comment\n"
                               "  listen_host = 0.0.0.0  \n"
                               "listen_port = 443\n"
                               "database_connections = 8\n"
                               "worker_threads = 32\n"
                               "max_connections = 20000\n"
                               "max_connections_per_address = 1000\n"
                               "tls_handshake_seconds = 10\n"
                               "idle_seconds = 75\n"
                               "request_header_seconds = 20\n"
                               "max_body_memory_mib = 256\n"
                               "trusted_origin = https://sync.example\n"
                               "trusted_origin = https://sync.example:8443\n"
                               "smtp_user = quorvel\n"
                               "smtp_password_file = /etc/q/smtp-password\n"
                               "smtp_starttls = off\n");
    // An ASSERT, because the lines below reach into config, which is undefined when it holds an
    // error.
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->listen_host, "0.0.0.0");
    EXPECT_EQ(config->listen_port, 443);
    EXPECT_EQ(config->database, "host=/run/postgresql dbname=quorvel_sync");
    EXPECT_EQ(config->database_connections, 8);
    EXPECT_EQ(config->worker_threads, 32);
    EXPECT_EQ(config->max_connections, 20000);
    EXPECT_EQ(config->max_connections_per_address, 1000);
    EXPECT_EQ(config->tls_handshake_seconds, 10);
    EXPECT_EQ(config->idle_seconds, 75);
    EXPECT_EQ(config->request_header_seconds, 20);
    EXPECT_EQ(config->max_body_memory_mib, 256);
    // The repeated setting keeps both values, in the order of the file.
    EXPECT_EQ(config->trusted_origins,
              (std::vector<std::string>{"https://sync.example", "https://sync.example:8443"}));
    EXPECT_EQ(config->mail, MailMode::smtp);
    EXPECT_EQ(config->mail_from, "Quorvel <noreply@example.com>");
    EXPECT_FALSE(config->smtp_starttls);
    EXPECT_EQ(config->smtp_password_file, std::filesystem::path("/etc/q/smtp-password"));
    EXPECT_FALSE(config->test_hooks);
}

TEST(ConfigTest, RefusesWhatCannotWorkOrIsUnsafe) {
    // With required, a whole configuration for the sink mode that needs no smtp block: listen_host
    // is left at its loopback default, which the hooks demand.
    const std::string hooks = "mail = sink\ntest_hooks = on\nadmin_token_file = /tmp/t\n";
    // id names the case when it fails, text is the whole input, and error is a part of the message
    // expected. Since the first error is the one reported, a text should break one rule, or the
    // message may come from another.
    struct Case {
        const char* id;
        std::string text;
        const char* error;
    } cases[] = {
        {"unknown-setting", required + smtp + "listen_hots = x\n", "line 7: unknown setting listen_hots"},
        {"no-equals-sign", required + smtp + "listen_host\n", "expected name = value"},
        {"set-twice", required + smtp + "listen_port = 1\nlisten_port = 2\n", "listen_port is set twice"},
        {"port-out-of-range", required + smtp + "listen_port = 70000\n",
         "listen_port must be a whole number"},
        {"port-not-a-number", required + smtp + "listen_port = 80x\n", "listen_port must be a whole number"},
        {"no-connections", required + smtp + "max_connections = 0\n",
         "max_connections must be a whole number"},
        {"handshake-without-limit", required + smtp + "tls_handshake_seconds = 0\n",
         "tls_handshake_seconds must be a whole number from 1 to 300"},
        {"header-time-too-long", required + smtp + "request_header_seconds = 301\n",
         "request_header_seconds must be a whole number from 1 to 300"},
        {"switch-not-on-or-off", required + smtp + "smtp_starttls = maybe\n", "must be on or off"},
        {"origin-with-a-path", required + smtp + "trusted_origin = https://a.example/x\n",
         "trusted_origin must be"},
        {"no-certificate", required.substr(required.find('\n') + 1) + smtp, "tls_certificate is required"},
        {"no-relay", required + "mail_from = a@b\n", "smtp_url must start with"},
        {"no-sender", required + "smtp_url = smtp://relay:25\n", "mail_from is required"},
        {"sink-without-hooks", required + "mail = sink\n", "mail = sink needs test_hooks = on"},
        {"hooks-on-a-public-address", required + hooks + "listen_host = 0.0.0.0\n",
         "needs a loopback listen_host"},
        {"hooks-without-token", required + "mail = sink\ntest_hooks = on\n", "needs admin_token_file"},
        {"any-port-without-ready-file", required + hooks + "listen_port = 0\n", "needs a ready_file"},
    };
    for (const auto& c : cases) {
        auto config = parse_config(c.text);
        // An accepted text ends the test here, since error() may not be read from a config that
        // holds a value. A wrong message below is noted and the remaining cases still run.
        ASSERT_FALSE(config) << c.id;
        EXPECT_NE(config.error().find(c.error), std::string::npos) << c.id << ": " << config.error();
    }
    // The last case again with a ready_file added, which shows that the missing file was the sole
    // reason for its refusal.
    EXPECT_TRUE(parse_config(required + hooks + "listen_port = 0\nready_file = /tmp/r\n"));
}

TEST(ConfigTest, KnowsLoopbackAddresses) {
    for (const char* address : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1", "localhost"}) {
        EXPECT_TRUE(is_loopback_address(address)) << address;
    }
    for (const char* address : {"0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "::ffff:10.0.0.1", ""}) {
        EXPECT_FALSE(is_loopback_address(address)) << address;
    }
}

}  // namespace
}  // namespace quorvel::sync
