/*
 * Opens one TCP connection to a gateway, can wrap it in TLS, and moves bytes over it unaltered, so
 * a test sees partial and cut-off exchanges as they are. The constructor connects, handshake() may
 * then set ssl_, and sending and reading go through TLS while ssl_ is set and over the bare socket
 * otherwise. Both public reads share one deadline loop and differ only in the check that says when
 * enough has come; counting answers reparses all bytes gathered so far.
 */
#include "raw_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace quorvel::sync::testing {
namespace {

constexpr auto blocking_limit = std::chrono::seconds(20);

bool same_without_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (std::tolower(static_cast<unsigned char>(a[n])) != std::tolower(static_cast<unsigned char>(b[n])))
            return false;
    }
    return true;
}

struct Answers {
    std::vector<int> statuses;
    bool last_whole = true;  // the last one's body came whole
};

Answers parse_answers(std::string_view bytes) {
    Answers answers;
    while (!bytes.empty()) {
        auto head_end = bytes.find("\r\n\r\n");
        int status = 0;
        if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos || bytes.size() < 12 ||
            std::from_chars(bytes.data() + 9, bytes.data() + 12, status).ptr != bytes.data() + 12) {
            answers.statuses.push_back(-1);
            // An unfinished head may still grow, so read_answers() must wait on; a finished but
            // unreadable one counts as an answer.
            answers.last_whole = head_end != std::string_view::npos;
            break;
        }
        answers.statuses.push_back(status);
        std::string_view head = bytes.substr(0, head_end);
        std::size_t length = 0;
        for (auto at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
            // The last header line has no CRLF within head, so find gives npos and substr clamps
            // the huge length to the end.
            std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
            auto colon = line.find(':');
            if (colon == std::string_view::npos ||
                !same_without_case(line.substr(0, colon), "Content-Length"))
                continue;
            auto value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            std::from_chars(value.data(), value.data() + value.size(), length);
        }
        // With head_end at 40 and a length of 5, the answer is whole from 49 bytes on; a shorter
        // one uses up all that is left, which ends the loop.
        answers.last_whole = bytes.size() >= head_end + 4 + length;
        bytes.remove_prefix(std::min(bytes.size(), head_end + 4 + length));
    }
    return answers;
}

}  // namespace

RawConnection::RawConnection(const ServiceEnvironment& environment, std::size_t gateway,
                             const std::string& source)
    : ca_file_(environment.ca_file) {
    auto [host, port] = host_and_port(environment.urls.at(gateway));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The handshake and the sends take no deadline of their own; these socket timeouts bound each
    // wait in them.
    timeval limit{static_cast<time_t>(blocking_limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;
    }
    // Set only once connected, so a failed attempt leaves -1, which the other methods take as no
    // connection.
    fd_ = fd;
}

RawConnection::~RawConnection() {
    // SSL_free sends no close_notify and leaves the descriptor open, so the gateway sees only the
    // TCP connection end, at the close below.
    if (ssl_) SSL_free(ssl_);
    if (context_) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::handshake() {
    if (fd_ < 0 || ssl_) return false;
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_ || SSL_CTX_load_verify_locations(context_, ca_file_.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // A read that meets only the handshake's late messages (TLS 1.3's session tickets) returns
    // instead of waiting for data, so that a look at a connection never blocks on them.
    SSL_CTX_clear_mode(context_, SSL_MODE_AUTO_RETRY);
    ssl_ = SSL_new(context_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1)
        return false;
    if (SSL_connect(ssl_) == 1) return true;
    // A non-null ssl_ steers all traffic through TLS, so it must not outlive a failed handshake.
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
}

bool RawConnection::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // Either call may take only part of the bytes, hence the loop. MSG_NOSIGNAL covers the
        // plain socket only; SSL_write needs the process to ignore SIGPIPE, as main in
        // service_fixture.cpp arranges.
        long written = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                            : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

RawConnection::Received RawConnection::read_until_closed(std::chrono::seconds limit) {
    return read_until(limit, [](const std::string&) { return false; });
}

RawConnection::Received RawConnection::read_answers(std::size_t count, std::chrono::seconds limit) {
    return read_until(limit, [count](const std::string& bytes) {
        auto answers = parse_answers(bytes);
        return answers.statuses.size() >= count && answers.last_whole;
    });
}

RawConnection::Received RawConnection::read_until(std::chrono::seconds limit,
                                                  const std::function<bool(const std::string&)>& enough) {
    Received received;
    if (fd_ < 0) {
        received.closed = true;
        return received;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
        // Bytes TLS has already decrypted are invisible to poll, which could otherwise wait out
        // the limit with data at hand.
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Past the limit what has come is still read, so a limit of 0 looks without waiting.
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) return received;
                continue;
            }
        }
        long read = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        int error = read <= 0 && ssl_ ? SSL_get_error(ssl_, static_cast<int>(read)) : SSL_ERROR_NONE;
        if (error == SSL_ERROR_WANT_READ) continue;
        if (read <= 0) {
            received.closed = true;  // an orderly end, a reset or an end without TLS's own close
            // On a plain connection error stays SSL_ERROR_NONE, so its end is never reported as
            // clean.
            received.closed_cleanly = error == SSL_ERROR_ZERO_RETURN;
            return received;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(read));
        if (enough(received.bytes)) return received;
    }
}

bool RawConnection::closed_by_gateway() {
    if (fd_ < 0) return true;
    for (;;) {
        char byte = 0;
        // Peeking leaves the byte for a later read; 0 means the peer has ended its side, EAGAIN
        // that the connection is open and silent.
        long peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) return true;
        if (peeked < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        if (!ssl_) return false;
        // Over TLS the bytes may be the handshake's late messages; they are read, and the look
        // goes on behind them.
        char buffer[4096];
        int read = SSL_read(ssl_, buffer, sizeof buffer);
        // Application data counts as an open connection, but the bytes read here are lost to later
        // reads.
        if (read > 0) return false;
        if (SSL_get_error(ssl_, read) != SSL_ERROR_WANT_READ) return true;
    }
}

// The record header takes 5 bytes, the handshake header 4 and the version 2, and 4 + 508 gives the
// 512. The length 11 must be passed, since the zero in fifth place would otherwise end the string
// after 4 bytes.
std::string partial_client_hello() {
    // A handshake record of 512 bytes holding a ClientHello of 508, of which only the version came.
    return std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
}

std::vector<int> answer_statuses(std::string_view bytes) {
    return parse_answers(bytes).statuses;
}

}  // namespace quorvel::sync::testing
