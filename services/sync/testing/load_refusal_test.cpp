// What a gateway does when it has more to do than it can: requests past its queue and past its
// memory for bodies are refused with 503 at once, requests whose clients gave up are not run,
// and a mail relay that does not answer holds only the paths that send mail. Each on a gateway of
// the test's own with small bounds, on raw TLS connections.
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "own_gateway.hpp"
#include "raw_connection.hpp"
#include "service_fixture.hpp"

namespace quorvel::sync::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<RawConnection> connected(const OwnGateway& gateway) {
    auto connection = std::make_unique<RawConnection>(gateway.environment(), 0, "127.0.0.1");
    EXPECT_TRUE(connection->handshake());
    return connection;
}

// The first answer on each connection that has one yet, without waiting; -1 for those without.
// What came is kept in `bytes`, one string for each connection.
std::vector<int> answered_now(const Connections& connections, std::vector<std::string>& bytes) {
    bytes.resize(connections.size());
    std::vector<int> statuses;
    for (std::size_t n = 0; n < connections.size(); ++n) {
        bytes[n] += connections[n]->read_answers(1, 0s).bytes;
        auto status = answer_statuses(bytes[n]);
        statuses.push_back(status.empty() ? -1 : status.front());
    }
    return statuses;
}

// A connection of its own to the database that holds a table locked until it ends.
class TableLock {
  public:
    TableLock(const std::string& database, const std::string& table)
        : connection_(PQconnectdb(database.c_str()), PQfinish) {
        run("BEGIN");
        run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    }
    void release() { run("COMMIT"); }

  private:
    void run(const std::string& sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()), PQclear);
        EXPECT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK)
            << sql << ": " << PQerrorMessage(connection_.get());
    }
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

std::int64_t clock_calls(const ServiceEnvironment& environment) {
    return std::stoll(query_value(
        environment,
        "SELECT coalesce(sum(calls), 0)::text FROM pg_stat_statements WHERE query LIKE '%sync_auth.now_ms%'",
        {}));
}

// Waits, with a generous limit, until the database has a statement waiting for a lock.
bool statement_waits_for_a_lock(const ServiceEnvironment& environment) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
        if (query_value(environment,
                        "SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                        "query LIKE '%now_ms%'",
                        {}) != "0")
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class LoadRefusalTest : public ServiceTest {};

TEST_F(LoadRefusalTest, AFullQueueIsRefusedAtOnceAndRequestsLeftBehindAreNotRun) {
    // One worker: a queue of 8 behind it.
    OwnGateway gateway({"worker_threads = 1", "database_connections = 1"});
    ASSERT_TRUE(gateway.started());
    const auto& environment = gateway.environment();
    auto calls_before = clock_calls(environment);
    TableLock lock(environment.database, "sync_data.service_settings");

    auto running = connected(gateway);
    ASSERT_TRUE(running->send(token_request));
    ASSERT_TRUE(statement_waits_for_a_lock(environment));
    Connections waiting;
    for (int n = 0; n < 11; ++n) {
        waiting.push_back(connected(gateway));
        ASSERT_TRUE(waiting.back()->send(token_request));
    }
    // Three find the queue full and are told so, and when to try again, while the database is
    // still held. Which three depends on the order they reach the queue.
    std::vector<int> statuses;
    std::vector<std::string> bytes;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
        statuses = answered_now(waiting, bytes);
        if (std::count(statuses.begin(), statuses.end(), -1) <= 8) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 3) << ::testing::PrintToString(statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), -1), 8);
    for (std::size_t n = 0; n < waiting.size(); ++n) {
        if (statuses[n] != 503) continue;
        EXPECT_NE(bytes[n].find("\r\nRetry-After: "), std::string::npos) << bytes[n];
        EXPECT_NE(bytes[n].find(R"("code":"SERVICE_UNAVAILABLE")"), std::string::npos) << bytes[n];
    }

    // The clients of the queued ones give up; a fresh request takes their place.
    for (std::size_t n = 0; n < waiting.size(); ++n) {
        if (statuses[n] == -1) waiting[n].reset();
    }
    auto fresh = connected(gateway);
    ASSERT_TRUE(fresh->send(token_request));
    // Queued, not refused: the answer comes once the database is free.
    lock.release();
    EXPECT_EQ(answer_statuses(running->read_answers(1, 60s).bytes), std::vector<int>{200});
    EXPECT_EQ(answer_statuses(fresh->read_answers(1, 60s).bytes), std::vector<int>{200});
    // The first and the fresh one ran; the eight left behind did not.
    EXPECT_EQ(clock_calls(environment) - calls_before, 2);
}

// A mail relay that takes connections and never says a word.
class SilentRelay {
  public:
    SilentRelay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no relay socket";
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0) return;
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
        });
    }
    ~SilentRelay() { end(); }
    // Closes every connection, so that the mails waiting on it fail at once.
    void end() {
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        listener_ = -1;
        for (int client : clients_) ::close(client);
        clients_.clear();
    }
    int port() const { return port_; }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return clients_.size();
    }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread acceptor_;
};

TEST_F(LoadRefusalTest, ARelayThatDoesNotAnswerHoldsOnlyThePathsThatSendMail) {
    SilentRelay relay;
    OwnGateway gateway({"mail = smtp", "smtp_url = smtp://127.0.0.1:" + std::to_string(relay.port()),
                        "smtp_starttls = off", "mail_from = noreply@example.com"});
    ASSERT_TRUE(gateway.started());
    // As many codes asked for as the gateway has workers (16).
    Connections sending;
    for (int n = 0; n < 16; ++n) {
        std::string body = R"({"email":")" + unique_email("relay") + R"(","type":"sign-in"})";
        sending.push_back(connected(gateway));
        ASSERT_TRUE(sending.back()->send("POST /neondb/auth/email-otp/send-verification-otp HTTP/1.1\r\n" +
                                         host_line + "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         relay.held() < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(relay.held(), 2u);

    // Another path is served while every mail still waits for the relay.
    auto other = connected(gateway);
    ASSERT_TRUE(other->send(token_request));
    EXPECT_EQ(answer_statuses(other->read_answers(1, 60s).bytes), std::vector<int>{200});
    std::vector<std::string> bytes;
    auto mail_answers = answered_now(sending, bytes);
    EXPECT_EQ(std::count(mail_answers.begin(), mail_answers.end(), -1), 16)
        << ::testing::PrintToString(mail_answers);
    sending.clear();
    relay.end();
}

TEST_F(LoadRefusalTest, BodiesPastTheGatewaysMemoryForThemAreRefused) {
    OwnGateway gateway({"max_body_memory_mib = 1"});
    ASSERT_TRUE(gateway.started());
    const std::string head = "POST /neondb/rest/v1/rpc/clipboard_sync_v3 HTTP/1.1\r\n" + host_line +
                             "Content-Type: application/json\r\n";
    // One body takes nearly all of it, and comes slowly.
    auto slow = connected(gateway);
    ASSERT_TRUE(slow->send(head + "Content-Length: 1000000\r\n\r\n" + std::string(1000, ' ')));

    struct Case {
        const char* id;
        std::string bytes;
    } cases[] = {
        {"length", head + "Content-Length: 100000\r\n\r\n" + std::string(1000, ' ')},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + std::string(1000, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto over = connected(gateway);
        ASSERT_TRUE(over->send(c.bytes));
        auto refused = over->read_until_closed(30s);
        EXPECT_TRUE(refused.closed);
        EXPECT_EQ(answer_statuses(refused.bytes), std::vector<int>{503});
        EXPECT_NE(refused.bytes.find("\r\nRetry-After: "), std::string::npos) << refused.bytes.substr(0, 300);
    }

    // Once the slow one has gone its memory is free again: the body is read (and the request,
    // which has no bearer, refused for that).
    slow.reset();
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
        auto again = connected(gateway);
        ASSERT_TRUE(again->send(head + "Content-Length: 100000\r\n\r\n" + std::string(100000, ' ')));
        auto statuses = answer_statuses(again->read_answers(1, 30s).bytes);
        status = statuses.empty() ? 0 : statuses.front();
        if (status != 503) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 401);
}

}  // namespace
}  // namespace quorvel::sync::testing
