#pragma once
// A connection to a gateway below any HTTP client, for the faults a client library would hide or
// refuse to make: TCP from a chosen address of the loopback range (so that a test can stand for
// several peers), TLS when asked, and bytes written and read as they are.
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service_client.hpp"

namespace quorvel::sync::testing {

class RawConnection {
  public:
    // Connects from `source`; connected() is false when no TCP connection came about.
    RawConnection(const ServiceEnvironment& environment, std::size_t gateway, const std::string& source);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // The TLS handshake against the test CA, waiting up to 20 s; false when the gateway ends the
    // connection instead, or does not answer.
    bool handshake();
    // Writes the bytes, through TLS once the handshake is done; false when the connection is gone.
    bool send(std::string_view bytes);

    struct Received {
        std::string bytes;
        bool closed = false;          // false: the limit passed first
        bool closed_cleanly = false;  // the gateway ended TLS with its close_notify first
    };
    // Everything the gateway sends until it closes the connection.
    Received read_until_closed(std::chrono::seconds limit);
    // What the gateway sends until `count` whole answers are in, or it closes the connection.
    Received read_answers(std::size_t count, std::chrono::seconds limit);
    // Whether the gateway has closed the connection, without waiting for it; what came over TLS
    // (the handshake's late messages, say) is read on the way.
    bool closed_by_gateway();

  private:
    Received read_until(std::chrono::seconds limit, const std::function<bool(const std::string&)>& enough);

    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string ca_file_;
};

// The first bytes of a TLS ClientHello that promises more: a gateway waits for the rest.
std::string partial_client_hello();

// The statuses of the HTTP answers in bytes read from one connection, in their order; -1 for
// bytes that are no answer.
std::vector<int> answer_statuses(std::string_view bytes);

// The Host line every raw request carries, and a request the gateway answers 200 without any
// account.
inline const std::string host_line = "Host: 127.0.0.1\r\n";
inline const std::string token_request = "GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line + "\r\n";

using Connections = std::vector<std::unique_ptr<RawConnection>>;

}  // namespace quorvel::sync::testing
