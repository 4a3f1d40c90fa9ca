/*
 * Runs prepared statements over a bounded pool of libpq connections and turns what PostgreSQL
 * reports into a value or a refusal. call() borrows a connection through acquire(), connects it if
 * it is not usable, prepares the statement if this session has not seen its name, and executes it.
 * A guard object gives the connection back through release() on the way out. idle_ and unclaimed_
 * are shared between threads under mutex_; idle, unclaimed and borrowed connections add up to the
 * number given to open().
 */
#include "database.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

namespace quorvel::sync {
namespace {

constexpr auto acquire_limit = std::chrono::seconds(10);

std::unexpected<Refusal> unavailable() {
    return refuse(503, "SERVICE_UNAVAILABLE", "The service's database is not available");
}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string field(const PGresult* result, int code) {
    const char* value = PQresultErrorField(result, code);
    return value ? value : "";
}

}  // namespace

struct Database::Connection {
    PGconn* handle = nullptr;
    // Names prepared in the current session. They are valid for that session alone, so connect()
    // clears the set before it opens another.
    std::set<std::string, std::less<>> prepared;

    ~Connection() {
        if (handle) PQfinish(handle);
    }
    bool usable() const { return handle && PQstatus(handle) == CONNECTION_OK; }

    // (Re)connects; false when the database cannot be reached.
    bool connect(const std::string& conninfo) {
        if (handle) PQfinish(handle);
        prepared.clear();
        handle = PQconnectdb(conninfo.c_str());
        if (!usable()) return false;
        // A statement that hangs must not hold a worker for ever.
        ResultPtr set(PQexec(handle, "SET statement_timeout = '20s'"));
        // The timeout is a session setting, so it has to be sent again after a reconnect.
        return PQresultStatus(set.get()) == PGRES_COMMAND_OK;
    }
};

Database::Database(std::string conninfo, int connections)
    : conninfo_(std::move(conninfo)), unclaimed_(connections) {}

// Defined here because destroying idle_ needs the complete Connection, which the header only
// declares.
Database::~Database() = default;

std::expected<std::unique_ptr<Database>, std::string> Database::open(std::string conninfo, int connections) {
    std::unique_ptr<Database> database(new Database(std::move(conninfo), connections));
    auto first = std::make_unique<Connection>();
    if (!first->connect(database->conninfo_)) {
        // libpq gives a null handle when it cannot allocate one; there is no message to read then.
        // Otherwise the text ends in a newline, trimmed below.
        std::string why = first->handle ? PQerrorMessage(first->handle) : "out of memory";
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return std::unexpected("cannot connect to the database: " + why);
    }
    // The first connection takes one of the slots, so the pool does not grow beyond its size.
    --database->unclaimed_;
    database->idle_.push_back(std::move(first));
    return database;
}

std::unique_ptr<Database::Connection> Database::acquire() {
    std::unique_lock lock(mutex_);
    // Waits for an idle connection or a free slot. If neither turns up within the limit the result
    // is null, which call() answers with 503.
    if (!available_.wait_for(lock, acquire_limit, [&] { return !idle_.empty() || unclaimed_ > 0; }))
        return nullptr;
    if (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        return connection;
    }
    // The slot is claimed under the lock, but the object returned has no session yet. call()
    // connects it after the lock is gone, so a slow connect does not block other threads here.
    --unclaimed_;
    return std::make_unique<Connection>();
}

// Null means the connection was lost: its slot becomes unclaimed again, and a later acquire() can
// fill it. Either way one waiter has something to take, hence one notification.
void Database::release(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (connection) {
            idle_.push_back(std::move(connection));
        } else {
            ++unclaimed_;
        }
    }
    available_.notify_one();
}

Outcome<std::optional<std::string>> Database::call(const Statement& statement,
                                                   std::span<const Parameter> parameters) {
    auto connection = acquire();
    if (!connection) return unavailable();
    // Every path hands the connection back; a broken one is dropped and made again later.
    struct Return {
        Database& database;
        std::unique_ptr<Connection>& connection;
        // A broken connection is not moved out; it stays with call()'s own pointer, which closes
        // it, while the pool gets back the slot. The guard is declared after that pointer and so
        // runs before it is destroyed.
        ~Return() { database.release(connection && connection->usable() ? std::move(connection) : nullptr); }
    } give_back{*this, connection};

    if (!connection->usable() && !connection->connect(conninfo_)) return unavailable();
    std::string name(statement.name);
    if (!connection->prepared.contains(name)) {
        ResultPtr prepared(PQprepare(connection->handle, name.c_str(), std::string(statement.sql).c_str(),
                                     static_cast<int>(parameters.size()), nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            // PostgreSQL looks functions up while preparing, so a missing function or schema shows
            // here, before anything has run.
            std::string state = field(prepared.get(), PG_DIAG_SQLSTATE);
            if (state == "42883" || state == "3F000") {
                return refuse(404, "FUNCTION_NOT_FOUND", "This service does not offer that function");
            }
            if (!connection->usable()) return unavailable();
            std::fprintf(stderr, "gateway: cannot prepare %s: %s", name.c_str(),
                         PQerrorMessage(connection->handle));
            return internal_failure();
        }
        // Recorded after success only, so a statement that failed to prepare is tried again on its
        // next call.
        connection->prepared.insert(name);
    }

    std::vector<const char*> values;
    values.reserve(parameters.size());
    // The pointers borrow from parameters, which must stay unchanged until the statement has run.
    // A null pointer is how libpq takes SQL NULL.
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    ResultPtr result(PQexecPrepared(connection->handle, name.c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
        if (PQntuples(result.get()) != 1 || PQnfields(result.get()) < 1) return internal_failure();
        if (PQgetisnull(result.get(), 0, 0)) return std::optional<std::string>{};
        return std::optional<std::string>(std::string(
            PQgetvalue(result.get(), 0, 0), static_cast<std::size_t>(PQgetlength(result.get(), 0, 0))));
    }
    std::string state = field(result.get(), PG_DIAG_SQLSTATE);
    // The three characters after QV must all be digits of a status from 400 to 599. QV409 becomes
    // a 409 with the primary message as its code and the detail as its text; QV4X9 stops the
    // number after one digit and falls through to the cases below.
    if (int status = 0; state.size() == 5 && state.starts_with("QV") &&
                        std::from_chars(state.data() + 2, state.data() + 5, status).ptr == state.data() + 5 &&
                        status >= 400 && status <= 599) {
        return refuse(status, field(result.get(), PG_DIAG_MESSAGE_PRIMARY),
                      field(result.get(), PG_DIAG_MESSAGE_DETAIL));
    }
    // PostgreSQL reports a cancelled query with this state, which is what the 20-second
    // statement_timeout leads to. The session survives it and goes back to the pool.
    if (state == "57014") return refuse(503, "TIMEOUT", "The service took too long to answer");
    // A connection lost during execution is not retried, as the statement may already have taken
    // effect.
    if (!connection->usable()) return unavailable();
    std::fprintf(stderr, "gateway: %s failed: %s", name.c_str(), PQerrorMessage(connection->handle));
    return internal_failure();
}

}  // namespace quorvel::sync
