/*
 * Makes a short-lived CA and a server certificate in memory with OpenSSL and runs two loopback
 * servers for tests, one that speaks HTTPS and one that stays mute. TlsServer passes the key and
 * certificate of its TestCertificates to httplib, and its endpoints carry the CA's PEM text for
 * the client to verify the chain. start() has to come before origin() or endpoints() is used,
 * since the port is 0 until then.
 */
#include "cloud/transport/testing/tls_server.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorvel::desktop::cloud::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The context names issuer and subject because "hash" is computed from the subject's public key
// and "keyid" comes from the issuer's subject key identifier; the key must therefore be set before
// these extensions are added.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null `issuer` gives a self-signed CA, for which `host_names` is ignored; otherwise
// `issuer_key` must be the private key of `issuer`.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                       long serial, const std::string& host_names) {
    X509* cert = X509_new();
    check(cert != nullptr, "new");
    // The field counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (!issuer) {
        add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, cert, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, issuer, NID_subject_alt_name, host_names.c_str());
        add_extension(cert, issuer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field set above.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& host_names) {
    ca_key_ = EVP_EC_gen("P-256");
    server_key_ = EVP_EC_gen("P-256");
    check(ca_key_ && server_key_, "keys");
    ca_cert_ = make_certificate(ca_key_, "Quorvel transport test CA", nullptr, nullptr, 1, "");
    server_cert_ =
        make_certificate(server_key_, "Quorvel transport test server", ca_cert_, ca_key_, 2, host_names);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_cert_);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    long length = BIO_get_mem_data(bio, &data);
    ca_pem_.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
}

TestCertificates::~TestCertificates() {
    X509_free(server_cert_);
    X509_free(ca_cert_);
    EVP_PKEY_free(server_key_);
    EVP_PKEY_free(ca_key_);
}

TlsServer::TlsServer(const std::string& host_names)
    : certificates_(host_names),
      server_(std::make_unique<httplib::SSLServer>(certificates_.server_certificate(),
                                                   certificates_.server_key())) {
    check(server_->is_valid(), "server");
}

TlsServer::~TlsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void TlsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    check(port_ > 0, "bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

CloudEndpoints TlsServer::endpoints() const {
    return CloudEndpoints{origin() + "/neondb/auth", origin() + "/neondb/rest/v1", certificates_.ca_pem(),
                          std::nullopt};
}

SilentServer::SilentServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // The accept is queued before the thread starts, since run() returns as soon as the context
    // has no work.
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
}

void SilentServer::accept_next() {
    acceptor_.async_accept([this](std::error_code error, asio::ip::tcp::socket connection) {
        if (error) return;  // closed by the destructor
        // Dropping the socket would close the connection, and the client would see an end instead
        // of silence.
        accepted_.push_back(std::move(connection));
        accept_next();
    });
}

SilentServer::~SilentServer() {
    // The handlers run on the server's own thread, so the listener and the held connections are
    // closed there too.
    asio::post(io_, [this] {
        acceptor_.close();
        accepted_.clear();
    });
    // Closing the acceptor cancels the pending accept, whose handler then queues no other, so
    // run() is out of work and returns.
    thread_.join();
}

}  // namespace quorvel::desktop::cloud::testing
