#pragma once
// A loopback HTTPS server for the transport's tests, with a CA of its own made for the run: the
// client trusts that CA as its extra trust anchor, as it would a self-hosted service's. Handlers are
// cpp-httplib's; the server listens on 127.0.0.1 on a free port until it goes away.
#include <httplib.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_endpoints.hpp"

namespace quorvel::desktop::cloud::testing {

// The names a server certificate is issued for, as a subjectAltName value.
inline constexpr const char* loopback_host_names = "IP:127.0.0.1,DNS:localhost";

// A CA and a server certificate that it signed for `host_names`, both P-256.
class TestCertificates {
  public:
    explicit TestCertificates(const std::string& host_names = loopback_host_names);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& ca_pem() const { return ca_pem_; }
    X509* server_certificate() const { return server_cert_; }
    EVP_PKEY* server_key() const { return server_key_; }

  private:
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* server_cert_ = nullptr;
    std::string ca_pem_;
};

class TlsServer {
  public:
    // A certificate issued for other names than the loopback's tests the client's host name check.
    explicit TlsServer(const std::string& host_names = loopback_host_names);
    ~TlsServer();

    httplib::SSLServer& http() { return *server_; }
    // Starts listening; handlers are set before.
    void start();
    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The service's addresses on this server, trusted through its CA.
    CloudEndpoints endpoints() const;
    const TestCertificates& certificates() const { return certificates_; }

  private:
    TestCertificates certificates_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// A TCP listener on 127.0.0.1 that accepts connections and never says a word: a TLS handshake
// with it never ends.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    int port() const { return port_; }

  private:
    void accept_next();

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> accepted_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace quorvel::desktop::cloud::testing
