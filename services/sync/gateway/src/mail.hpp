#pragma once
// Mail of the one-time codes: sent by SMTP to the configured relay, or, for tests, put in the
// database's mail sink.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "refusal.hpp"

namespace quorvel::sync {

class Database;

struct MailMessage {
    std::string to;  // an address the database has accepted (see sync_private.normalize_email)
    std::string subject;
    std::string text;
};

MailMessage login_code_mail(std::string to, std::string_view code);

// The message as RFC 5322 text: UTF-8 subject in an encoded word, the text in base64, CRLF line
// ends. Refuses an address or sender that could add a header or an SMTP command.
Outcome<std::string> compose_mail(const MailMessage& message, std::string_view from, std::int64_t now_ms,
                                  std::string_view message_id);

class Mailer {
  public:
    virtual ~Mailer() = default;
    virtual Outcome<void> send(const MailMessage& message) = 0;
};

struct SmtpSettings {
    std::string url;  // smtp://host:port or smtps://host:port
    std::string user;
    std::string password;
    bool require_starttls = true;
    std::string from;  // "Name <address>" or an address
};

std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings);
std::unique_ptr<Mailer> sink_mailer(Database& database);

}  // namespace quorvel::sync
