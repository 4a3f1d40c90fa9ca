// The gateway's connections as a peer on the open internet may treat them: held open without a
// word, stopped inside the TLS handshake or a header, more of them than one peer should have, and
// bytes that are not HTTP as it must be. Sent below any HTTP client, on raw sockets.
#include <algorithm>
#include <memory>
#include <thread>

#include "raw_connection.hpp"
#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using namespace std::chrono_literals;

const std::string host_line = "Host: 127.0.0.1\r\n";
// A request the gateway answers 200 without any account.
const std::string token_request = "GET /neondb/auth/token/anonymous HTTP/1.1\r\n" + host_line + "\r\n";

using Connections = std::vector<std::unique_ptr<RawConnection>>;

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
        std::string bytes;  // each followed by a request that would be answered if it were read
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        RawConnection connection(service(), 0, "127.0.0.1");
        ASSERT_TRUE(connection.handshake());
        ASSERT_TRUE(connection.send(c.bytes + token_request));
        auto first = connection.read_answers(1, 30s);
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
