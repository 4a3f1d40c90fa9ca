/*
 * Sends the service's mail in one of two ways behind the Mailer interface: through an SMTP relay
 * with libcurl, or into a table of messages kept by the database's test functions. On the SMTP
 * way, send() makes a message id, has compose_mail check the addresses and build the whole message
 * in memory, and lets libcurl draw it through read_upload. The sink skips composing and stores
 * recipient, subject and text as they are. The mailers keep nothing from one message to the next.
 */
#include "mail.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "crypto.hpp"
#include "database.hpp"

namespace quorvel::sync {
namespace {

bool printable_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// The address inside "Name <address>", or the whole text.
std::string_view address_of(std::string_view from) {
    auto open = from.rfind('<');
    // In "Quorvel <a@b>" the bracket is at 8 and the size is 13, so this takes 13 - 8 - 2 = 3
    // characters from 9 on: "a@b".
    if (open != std::string_view::npos && from.ends_with('>'))
        return from.substr(open + 1, from.size() - open - 2);
    return from;
}

// An address that can stand in a header and between the brackets of an SMTP command as it is.
bool plain_address(std::string_view address) {
    // Besides the length and the '@', the loop refuses spaces, control characters and the marks
    // that have a meaning of their own in an address, so the text cannot end its brackets or its
    // header line early.
    if (address.empty() || address.size() > 254 || address.find('@') == std::string_view::npos) return false;
    for (unsigned char c : address) {
        if (c < 0x21 || c == 0x7f || std::strchr("<>\"(),;:\\[]", c)) return false;
    }
    return true;
}

// gmtime_r gives UTC, which the fixed +0000 relies on; 0 becomes "Thu, 01 Jan 1970 00:00:00
// +0000". The names of day and month are English only while the process keeps the C locale.
std::string rfc5322_date(std::int64_t now_ms) {
    auto seconds = static_cast<std::time_t>(now_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text.data();
}

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The one answer for failures on the way to the relay; the cause goes to stderr and not to the
// client.
std::unexpected<Refusal> mail_failed() {
    return refuse(502, "MAIL_FAILED", "The code could not be mailed");
}

// The part of the message that libcurl has not taken yet. It only views the text, which therefore
// has to outlive the transfer.
struct Upload {
    std::string_view rest;
};

// libcurl calls this again and again, each time for at most size * count bytes; the view moves on
// by what was copied, and the 0 returned once it is empty ends the upload.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto& upload = *static_cast<Upload*>(data);
    std::size_t length = std::min(size * count, upload.rest.size());
    std::memcpy(buffer, upload.rest.data(), length);
    upload.rest.remove_prefix(length);
    return length;
}

// Each send() opens a handle of its own and only reads the settings. It blocks until the relay has
// answered or the time is up.
class SmtpMailer : public Mailer {
  public:
    explicit SmtpMailer(SmtpSettings settings) : settings_(std::move(settings)) {}
    ~SmtpMailer() override { wipe(settings_.password); }

    Outcome<void> send(const MailMessage& message) override {
        std::string_view from = address_of(settings_.from);
        auto at = from.find('@');
        if (at == std::string_view::npos) return mail_failed();
        // The id is a fresh UUID followed by the sender's domain with its '@', so compose_mail can
        // check it like an address.
        QUORVEL_SYNC_TRY_ASSIGN(std::string id, random_uuid());
        QUORVEL_SYNC_TRY_ASSIGN(std::string text, compose_mail(message, settings_.from, wall_clock_ms(),
                                                               id + std::string(from.substr(at))));
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return mail_failed();
        std::string sender = "<" + std::string(from) + ">";
        std::string recipient = "<" + message.to + ">";
        // libcurl does not copy this list, so it has to live until the transfer is over; the
        // unique_ptr frees it on every way out.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
            curl_slist_append(nullptr, recipient.c_str()), curl_slist_free_all);
        Upload upload{text};
        std::array<char, CURL_ERROR_SIZE> error{};
        CURL* handle = curl.get();
        curl_easy_setopt(handle, CURLOPT_URL, settings_.url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        // CURLUSESSL_ALL makes the transfer fail when TLS cannot be had, instead of going on in
        // plain text. With neither smtps nor require_starttls, TLS is not tried.
        curl_easy_setopt(handle, CURLOPT_USE_SSL,
                         settings_.url.starts_with("smtps://") || settings_.require_starttls
                             ? CURLUSESSL_ALL
                             : CURLUSESSL_NONE);
        // Without a user no login is set up, for relays that take mail without one.
        if (!settings_.user.empty()) {
            curl_easy_setopt(handle, CURLOPT_USERNAME, settings_.user.c_str());
            curl_easy_setopt(handle, CURLOPT_PASSWORD, settings_.password.c_str());
        }
        curl_easy_setopt(handle, CURLOPT_MAIL_FROM, sender.c_str());
        curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 10L);
        // The limit for the whole transfer, the 10 seconds for connecting included.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
        // Keeps libcurl from using signals for its timeouts, which would not be sound in a process
        // with several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
        CURLcode code = curl_easy_perform(handle);
        // The text holds the login code. It is wiped only now because upload reads from it during
        // the transfer, and before the result is looked at, so that it happens on failure too.
        wipe(text);
        if (code != CURLE_OK) {
            // libcurl does not fill the buffer for every error; it starts zeroed, so an empty one
            // means falling back to the general text of the code.
            std::fprintf(stderr, "gateway: mail to the relay failed: %s\n",
                         error[0] ? error.data() : curl_easy_strerror(code));
            return mail_failed();
        }
        return {};
    }

  private:
    SmtpSettings settings_;
};

constexpr Statement sink_statement{"sink_mail", "SELECT sync_testing.sink_mail($1, $2, $3)::text"};

// Holds a reference, so the database has to outlive the mailer. What it stores is meant to be read
// back through the mail hook.
class SinkMailer : public Mailer {
  public:
    explicit SinkMailer(Database& database) : database_(database) {}

    Outcome<void> send(const MailMessage& message) override {
        const Parameter parameters[] = {message.to, message.subject, message.text};
        QUORVEL_SYNC_TRY(database_.call(sink_statement, parameters));
        return {};
    }

  private:
    Database& database_;
};

}  // namespace

// The text promises 10 minutes, so it has to change together with the lifetime of the codes.
// Subject and text are UTF-8, which compose_mail encodes.
MailMessage login_code_mail(std::string to, std::string_view code) {
    return {std::move(to), "Quorvel 登录验证码",
            "你的 Quorvel 登录验证码是 " + std::string(code) +
                "，10 分钟内有效。\n\n如果这不是你本人的操作，请忽略这封邮件。\n"};
}

Outcome<std::string> compose_mail(const MailMessage& message, std::string_view from, std::int64_t now_ms,
                                  std::string_view message_id) {
    // These values go into header lines as they are, where a line break would begin another
    // header. Subject and text need no such check, since base64 leaves nothing of them that could
    // break a line.
    if (!plain_address(message.to) || !printable_ascii(from) || !plain_address(address_of(from)) ||
        !plain_address(message_id)) {
        return internal_failure();
    }
    std::string text;
    text += "From: " + std::string(from) + "\r\n";
    text += "To: <" + message.to + ">\r\n";
    // The subject is a single encoded word, for which mail allows 75 characters: the login subject
    // is 23 bytes, 32 in base64 and 44 with its marks. A much longer one would have to be split.
    text += "Subject: =?UTF-8?B?" + base64(message.subject) + "?=\r\n";
    text += "Date: " + rfc5322_date(now_ms) + "\r\n";
    text += "Message-ID: <" + std::string(message_id) + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string body = base64(message.text);
    // Lines of 76 characters, the most that MIME allows for base64: a body of 100 gives lines of
    // 76 and 24, as substr stops at the end.
    for (std::size_t at = 0; at < body.size(); at += 76) text += body.substr(at, 76) + "\r\n";
    return text;
}

std::unique_ptr<Mailer> smtp_mailer(SmtpSettings settings) {
    return std::make_unique<SmtpMailer>(std::move(settings));
}

std::unique_ptr<Mailer> sink_mailer(Database& database) {
    return std::make_unique<SinkMailer>(database);
}

}  // namespace quorvel::sync
