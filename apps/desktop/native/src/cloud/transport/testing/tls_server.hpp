#pragma once
// A loopback HTTPS server for the transport's tests, with a CA of its own made for the run: the
// client trusts that CA as its extra trust anchor, as it would a self-hosted service's. Handlers are
// cpp-httplib's; the server listens on 127.0.0.1 on a free port until it goes away.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "cloud/cloud_endpoints.hpp"

namespace quorvel::desktop::cloud::testing {

// A CA and a certificate for 127.0.0.1 and localhost that it signed, both P-256.
class TestCertificates {
  public:
    TestCertificates();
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
    TlsServer();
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
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::desktop::cloud::testing
