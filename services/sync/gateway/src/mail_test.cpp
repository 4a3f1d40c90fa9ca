/*
 * Checks that composed mail has the expected head and a base64 body that decodes to its text, that
 * unusable addresses are refused, and that mail goes out over a real SMTP exchange. The composing
 * tests work on strings alone. The sending tests talk to FakeRelay, which answers one connection
 * on a thread of its own and records the lines it receives. A test sends first and asks for the
 * transcript afterwards, since that call waits for the connection to end.
 */
#include "mail.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <thread>

namespace quorvel::sync {
namespace {

// EVP_DecodeBlock writes three bytes for four characters and counts padding as zero bytes, so the
// padding is cut off here. "QQ==" gives n = 3 and padding = 4 - 1 - 1 = 2, which leaves one byte.
std::string decode_base64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    auto padding = text.size() - text.find_last_not_of('=') - 1;
    bytes.resize(static_cast<std::size_t>(n) - padding);
    return bytes;
}

TEST(MailTest, ComposesAMessageThatCarriesTheCodeAndNothingElse) {
    auto message = login_code_mail("user@example.com", "012345");
    auto text = compose_mail(message, "Quorvel <noreply@example.com>", 1'800'000'000'000, "id-1@example.com");
    ASSERT_TRUE(text);
    auto head_end = text->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The + 2 keeps the CRLF of the last header line; the blank line after it stays out.
    std::string head = text->substr(0, head_end + 2);
    EXPECT_EQ(head,
              "From: Quorvel <noreply@example.com>\r\n"
              "To: <user@example.com>\r\n"
              "Subject: =?UTF-8?B?UXVvcnZlbCDnmbvlvZXpqozor4HnoIE=?=\r\n"
              "Date: Fri, 15 Jan 2027 08:00:00 +0000\r\n"
              "Message-ID: <id-1@example.com>\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=UTF-8\r\n"
              "Content-Transfer-Encoding: base64\r\n");
    std::string body;
    for (std::size_t at = head_end + 4; at < text->size();) {
        auto end = text->find("\r\n", at);
        // A last line without CRLF fails here too: end is then npos, and npos - at is far above
        // 76.
        ASSERT_LE(end - at, 76u);
        body += text->substr(at, end - at);
        at = end + 2;
    }
    EXPECT_EQ(decode_base64(body), message.text);
    EXPECT_NE(message.text.find("012345"), std::string::npos);
}

TEST(MailTest, RefusesAddressesThatCouldChangeTheMessageOrTheCommand) {
    // In turn: a line break that starts a header, a bracket that closes the address early, an
    // address already in brackets, a space, no @, and nothing at all.
    for (const char* to : {"a@b\r\nBcc: x@y", "a>@b", "<a@b>", "a b@c", "ab", ""}) {
        EXPECT_FALSE(compose_mail({to, "s", "t"}, "q@example.com", 0, "i@example.com")) << to;
    }
    EXPECT_FALSE(compose_mail({"a@b", "s", "t"}, "Quorvel <q@example.com>\r\nBcc: x@y", 0, "i@example.com"));
    EXPECT_FALSE(compose_mail({"a@b", "s", "t"}, "Quorvel", 0, "i@example.com"));
    // The same message with a plain sender passes, so the two refusals above come from the sender
    // alone.
    EXPECT_TRUE(compose_mail({"a@b", "s", "t"}, "q@example.com", 0, "i@example.com"));
}

// A relay that says yes to everything and keeps what it was told.
class FakeRelay {
  public:
    // The thread starts last, when the socket already listens and port_ is set. A client that
    // connects before accept runs waits in the socket's backlog.
    FakeRelay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one; getsockname then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown comes before the join because it wakes an accept that no client has reached;
    // without it the join would wait forever.
    ~FakeRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }
    // Joining makes the transcript complete and lets it be read without a lock. It returns only
    // after a client has connected and its connection has ended. The empty thread put in its place
    // gives the destructor something to join, as joining twice would throw.
    std::string transcript() {
        thread_.join();
        thread_ = std::thread([] {});
        return transcript_;
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Written by the relay's thread, and read by others only after joining it.
    std::string transcript_;

    void serve() {
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        auto say = [&](const std::string& line) { (void)::write(client, line.data(), line.size()); };
        say("220 relay ESMTP\r\n");
        // Reads need not match lines: after "EHLO x\r\nMA" one line is handled and "MA" waits here
        // for the rest.
        std::string pending;
        bool in_data = false;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                // The CRLF becomes "\n", which is why the tests look for header lines ending in
                // "\n".
                transcript_ += line + "\n";
                // Inside the message nothing is taken as a command; only a lone dot ends it, as
                // SMTP has it.
                if (in_data) {
                    if (line == ".") {
                        in_data = false;
                        say("250 queued\r\n");
                    }
                } else if (line.starts_with("EHLO")) {
                    // A one-line reply lists no extensions, so this relay offers neither STARTTLS
                    // nor a login.
                    say("250 relay\r\n");
                } else if (line == "DATA") {
                    in_data = true;
                    say("354 go on\r\n");
                } else if (line == "QUIT") {
                    say("221 bye\r\n");
                    ::close(client);
                    // Returns at once, since the client is already closed and the close after the
                    // loop must not run again.
                    return;
                } else {
                    say("250 ok\r\n");
                }
            }
        }
        ::close(client);
    }
};

TEST(MailTest, SendsThroughTheRelay) {
    FakeRelay relay;
    auto mailer = smtp_mailer(
        {"smtp://127.0.0.1:" + std::to_string(relay.port()), "", "", false, "Quorvel <noreply@example.com>"});
    // The relay offers no TLS, so this works only because require_starttls is false in the
    // settings above.
    auto sent = mailer->send(login_code_mail("user@example.com", "654321"));
    ASSERT_TRUE(sent) << sent.error().message;
    std::string transcript = relay.transcript();
    // The envelope has the bare address, without the sender's name.
    EXPECT_NE(transcript.find("MAIL FROM:<noreply@example.com>"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("RCPT TO:<user@example.com>"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("To: <user@example.com>\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("Content-Transfer-Encoding: base64\n"), std::string::npos) << transcript;
}

TEST(MailTest, ARelayThatOffersNoTlsIsRefusedUnlessAllowed) {
    FakeRelay relay;
    auto mailer = smtp_mailer(
        {"smtp://127.0.0.1:" + std::to_string(relay.port()), "", "", true, "noreply@example.com"});
    auto sent = mailer->send(login_code_mail("user@example.com", "654321"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), (Refusal{502, "MAIL_FAILED", "The code could not be mailed"}));
    // The refusal must come before the message is sent: the code may not have reached the relay in
    // the clear.
    EXPECT_EQ(relay.transcript().find("654321"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::sync
