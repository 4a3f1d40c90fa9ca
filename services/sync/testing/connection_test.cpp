// The gateway's connections as a peer on the open internet may treat them: held open without a
// word, stopped inside the TLS handshake or a header, more of them than one peer should have, and
// bytes that are not HTTP as it must be. Sent below any HTTP client, on raw sockets.
#include <algorithm>
#include <memory>
#include <thread>

#include "own_gateway.hpp"
#include "raw_connection.hpp"
#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using namespace std::chrono_literals;

Connections open_connections(int count, const std::string& source) {
    Connections connections;
    for (int n = 0; n < count; ++n) {
        connections.push_back(std::make_unique<RawConnection>(service(), 0, source));
        EXPECT_TRUE(connections.back()->connected()) << "connection " << n << " from " << source;
    }
    return connections;
}

// Waits, up to `limit`, until the gateway has closed every one of them.
bool all_closed_within(const Connections& connections, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& connection : connections) {
        while (!connection->closed_by_gateway()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            connection->read_until_closed(1s);
        }
    }
    return true;
}

class ConnectionTest : public ServiceTest {};

TEST_F(ConnectionTest, IdleConnectionsDoNotHoldUpARequest) {
    // Far more than a thread each could carry: silent ones and ones stopped inside the TLS
    // handshake, then ones stopped inside a request's header.
    Connections idle = open_connections(140, "127.0.0.2");
    for (std::size_t n = 1; n < idle.size(); n += 2) EXPECT_TRUE(idle[n]->send(partial_client_hello())) << n;
    Connections in_header = open_connections(60, "127.0.0.2");
    for (auto& connection : in_header) {
        ASSERT_TRUE(connection->handshake());
        EXPECT_TRUE(connection->send("GET /neondb/auth/get-session HTTP/1.1\r\n" + host_line));
    }

    auto begun = std::chrono::steady_clock::now();
    ServiceClient fresh(service());
    auto reply = fresh.get(auth("token/anonymous"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    // A bound far above what the request takes, and below a wait for the idle ones' time limits.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);

    // Each of them has its own time limit and is closed when it runs out.
    for (auto& connection : in_header) idle.push_back(std::move(connection));
    EXPECT_TRUE(all_closed_within(idle, 60s));
}

TEST_F(ConnectionTest, AFramingErrorIsAnsweredOnceAndClosesTheConnection) {
    const std::string post =
        "POST /neondb/auth/sign-out HTTP/1.1\r\n" + host_line + "Content-Type: application/json\r\n";
    struct Case {
        const char* id;
        std::string bytes;   // each followed by a request that would be answered if it were read
        bool alone = false;  // the request comes only after the answer: its line end would end the bytes
    } cases[] = {
        // Longer than the whole header may be: the rest of the line must not be read as a request.
        {"header-line-over-the-cap", "GET /neondb/auth/get-session HTTP/1.1\r\n" + host_line +
                                         "X-Padding: " + std::string(20'000, 'a') + "\r\n\r\n"},
        {"two-content-lengths", post + "Content-Length: 2\r\nContent-Length: 45\r\n\r\n{}"},
        {"content-length-and-chunked",
         post + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"chunked-and-content-length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"request-line-without-version", "GET /neondb/auth/token/anonymous\r\n" + host_line + "\r\n"},
        {"request-line-with-two-spaces",
         "GET  /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line + "\r\n"},
    };
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string sign_out_head =
        "POST /neondb/auth/sign-out HTTP/1.1\r\n" + host_line + "Content-Type: application/json\r\n";
    // Far past what a connection buffers besides a body.
    const std::string flood(100'000, 'a');
    Case more[] = {
        // Transfer codings other than a lone chunked: read as no body, the body would be the next
        // request.
        {"chunked-then-identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n"},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n"},
        {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n"},
        {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n"},
        {"identity-with-a-length", post + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}"},
        {"two-transfer-encodings",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"chunked-on-http-1.0", "POST /neondb/auth/sign-out HTTP/1.0\r\n" + host_line +
                                    "Content-Type: application/json\r\nConnection: keep-alive\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        // What a folded line or a missing or second Host means, readers disagree on.
        {"folded-line", "GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line + "X-A: b\r\n c\r\n\r\n"},
        {"no-host", "GET /neondb/auth/token/anonymous HTTP/1.1\r\n\r\n"},
        {"two-hosts", "GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line + host_line + "\r\n"},
        // A chunk's size line, its extensions and the trailer are held whole until their end: a
        // long one is refused instead of held.
        {"chunk-size-line-without-end", chunked + "1;" + flood, true},
        {"long-chunk-extensions", chunked + "2;" + std::string(1000, 'a') + "\r\n{}\r\n0\r\n\r\n"},
        {"trailer-without-end", chunked + "2\r\n{}\r\n0\r\nX-Trailer: " + flood, true},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (auto& c : more) all.push_back(std::move(c));
    for (const auto& c : all) {
        SCOPED_TRACE(c.id);
        RawConnection connection(service(), 0, "127.0.0.1");
        ASSERT_TRUE(connection.handshake());
        // The gateway may have refused and closed before it is all sent.
        connection.send(c.alone ? c.bytes : c.bytes + token_request);
        // Answered before anything more comes.
        auto first = connection.read_answers(1, 30s);
        EXPECT_EQ(answer_statuses(first.bytes), std::vector<int>{400}) << first.bytes.substr(0, 400);
        // Nothing sent after it may be answered either; the gateway may have closed already.
        connection.send(token_request);
        auto rest = connection.read_until_closed(30s);
        EXPECT_TRUE(rest.closed);
        EXPECT_EQ(answer_statuses(first.bytes + rest.bytes), std::vector<int>{400})
            << first.bytes.substr(0, 400);
    }
}

TEST_F(ConnectionTest, AClientThatAwaitsContinueGetsItOrARefusalFirst) {
    const std::string head = "POST /neondb/auth/sign-out HTTP/1.1\r\n" + host_line +
                             "Content-Type: application/json\r\nExpect: 100-continue\r\n";
    RawConnection small(service(), 0, "127.0.0.1");
    ASSERT_TRUE(small.handshake());
    ASSERT_TRUE(small.send(head + "Content-Length: 2\r\n\r\n"));
    EXPECT_EQ(answer_statuses(small.read_answers(1, 30s).bytes), std::vector<int>{100});
    ASSERT_TRUE(small.send("{}"));
    EXPECT_EQ(answer_statuses(small.read_answers(1, 30s).bytes), std::vector<int>{200});

    // A body over the path's cap is refused before the client sends it.
    RawConnection large(service(), 0, "127.0.0.1");
    ASSERT_TRUE(large.handshake());
    ASSERT_TRUE(large.send(head + "Content-Length: 2000000\r\n\r\n"));
    auto refused = large.read_until_closed(30s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(answer_statuses(refused.bytes), std::vector<int>{413});

    // HTTP/1.0 has no 100 Continue: such a client sends its body at once and reads the answer.
    RawConnection old(service(), 0, "127.0.0.1");
    ASSERT_TRUE(old.handshake());
    ASSERT_TRUE(
        old.send("POST /neondb/auth/sign-out HTTP/1.0\r\n" + host_line +
                 "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"));
    EXPECT_EQ(answer_statuses(old.read_until_closed(30s).bytes), std::vector<int>{200});
}

TEST_F(ConnectionTest, HeadIsAnsweredWithoutABodySoTheNextAnswerIsRead) {
    for (const char* path : {"/neondb/auth/token/anonymous", "/nothing/here"}) {
        SCOPED_TRACE(path);
        RawConnection connection(service(), 0, "127.0.0.1");
        ASSERT_TRUE(connection.handshake());
        ASSERT_TRUE(connection.send(std::string("HEAD ") + path + " HTTP/1.1\r\n" + host_line + "\r\n" +
                                    token_request));
        auto answers = connection.read_answers(2, 30s).bytes;
        // Read as HTTP reads the answer to HEAD: its head alone, then the next answer.
        auto head_end = answers.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answers;
        std::string head = answers.substr(0, head_end);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 405 ")) << head;
        EXPECT_NE(head.find("\r\nAllow: "), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Length: 0"), std::string::npos) << head;
        EXPECT_TRUE(answers.substr(head_end + 4).starts_with("HTTP/1.1 200 ")) << answers;
    }
}

TEST_F(ConnectionTest, APathWithNoRouteIsAnsweredWithoutItsBody) {
    // The body is announced and never sent: the answer cannot wait for it.
    RawConnection with_body(service(), 0, "127.0.0.1");
    ASSERT_TRUE(with_body.handshake());
    ASSERT_TRUE(
        with_body.send("POST /nothing/here HTTP/1.1\r\n" + host_line + "Content-Length: 100000\r\n\r\n"));
    auto refused = with_body.read_until_closed(30s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(answer_statuses(refused.bytes), std::vector<int>{404});

    // Without a body the connection goes on.
    RawConnection without(service(), 0, "127.0.0.1");
    ASSERT_TRUE(without.handshake());
    ASSERT_TRUE(without.send("GET /nothing/here HTTP/1.1\r\n" + host_line + "\r\n" + token_request));
    EXPECT_EQ(answer_statuses(without.read_answers(2, 30s).bytes), (std::vector<int>{404, 200}));
}

TEST_F(ConnectionTest, AnHttp10ClientIsToldItsConnectionIsKept) {
    RawConnection connection(service(), 0, "127.0.0.1");
    ASSERT_TRUE(connection.handshake());
    ASSERT_TRUE(connection.send("GET /neondb/auth/token/anonymous HTTP/1.0\r\n" + host_line +
                                "Connection: keep-alive\r\n\r\n"));
    auto first = connection.read_answers(1, 30s).bytes;
    EXPECT_EQ(answer_statuses(first), std::vector<int>{200});
    EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << first;
    ASSERT_TRUE(connection.send(token_request));
    EXPECT_EQ(answer_statuses(connection.read_answers(1, 30s).bytes), std::vector<int>{200});
}

TEST_F(ConnectionTest, AClosedConnectionEndsWithTlsCloseNotify) {
    RawConnection connection(service(), 0, "127.0.0.1");
    ASSERT_TRUE(connection.handshake());
    ASSERT_TRUE(connection.send("GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line +
                                "Connection: close\r\n\r\n"));
    auto received = connection.read_until_closed(30s);
    EXPECT_EQ(answer_statuses(received.bytes), std::vector<int>{200});
    EXPECT_TRUE(received.closed_cleanly);
}

TEST_F(ConnectionTest, AnIdleConnectionHasItsOwnLimitApartFromTheHeaders) {
    OwnGateway gateway({"idle_seconds = 300", "request_header_seconds = 1"});
    ASSERT_TRUE(gateway.started());
    RawConnection idle(gateway.environment(), 0, "127.0.0.1");
    ASSERT_TRUE(idle.handshake());
    RawConnection in_header(gateway.environment(), 0, "127.0.0.1");
    ASSERT_TRUE(in_header.handshake());
    ASSERT_TRUE(in_header.send("GET /neondb/auth/token/anonymous HTTP/1.1\r\n"));
    // The header's limit counts from its first byte; the idle one, opened first, waits on.
    EXPECT_TRUE(in_header.read_until_closed(60s).closed);
    EXPECT_FALSE(idle.closed_by_gateway());
    ASSERT_TRUE(idle.send(token_request));
    EXPECT_EQ(answer_statuses(idle.read_answers(1, 30s).bytes), std::vector<int>{200});
}

TEST_F(ConnectionTest, OnePeerCannotTakeEveryConnection) {
    constexpr int bound = 256;  // the default of max_connections_per_address
    const std::string peer = "127.0.0.3";
    for (int round = 1;; ++round) {
        Connections held = open_connections(bound, peer);
        RawConnection over(service(), 0, peer);
        bool refused = !over.handshake();
        // Those held must still be open for the refusal to be the bound's; a machine that stalled
        // past their handshake limit makes the round prove nothing.
        bool all_held = std::none_of(held.begin(), held.end(),
                                     [](const auto& connection) { return connection->closed_by_gateway(); });
        if (!all_held && round < 3) continue;
        EXPECT_TRUE(all_held);
        EXPECT_TRUE(refused);

        // Another peer is served meanwhile.
        RawConnection other(service(), 0, "127.0.0.4");
        ASSERT_TRUE(other.handshake());
        ASSERT_TRUE(other.send("GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line +
                               "Connection: close\r\n\r\n"));
        EXPECT_EQ(answer_statuses(other.read_until_closed(30s).bytes), std::vector<int>{200});

        // A connection of the peer that ends makes room for another.
        held.pop_back();
        bool admitted = false;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             !admitted && std::chrono::steady_clock::now() < deadline;) {
            admitted = RawConnection(service(), 0, peer).handshake();
            if (!admitted) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(admitted);
        break;
    }
}

}  // namespace
}  // namespace quorvel::sync::testing
