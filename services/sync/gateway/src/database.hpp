#pragma once
// The gateway's way into PostgreSQL: a pool of libpq connections, each statement prepared once
// per connection and run with bound parameters only. A failure raised by the service's functions
// (SQLSTATE "QV" followed by an HTTP status) comes back as that refusal; anything else the
// database reports is logged and answered as the service's own failure.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "refusal.hpp"

namespace quorvel::sync {

// One statement the gateway runs: a name unique among them and its SQL text with $1, $2, ...
struct Statement {
    std::string_view name;
    std::string_view sql;
};

using Parameter = std::optional<std::string>;  // text form; nullopt is NULL

class Database {
  public:
    // Connects one connection now, so a wrong connection string fails the start; the others
    // connect when first needed.
    static std::expected<std::unique_ptr<Database>, std::string> open(std::string conninfo, int connections);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The first column of the one row the statement returns (nullopt for NULL). A statement
    // whose function the database does not have answers 404, so a gateway can run against a
    // schema that lacks a later function.
    Outcome<std::optional<std::string>> call(const Statement& statement,
                                             std::span<const Parameter> parameters);

  private:
    struct Connection;
    explicit Database(std::string conninfo, int connections);
    std::unique_ptr<Connection> acquire();
    void release(std::unique_ptr<Connection> connection);

    std::string conninfo_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int unclaimed_ = 0;  // connections not made yet
};

}  // namespace quorvel::sync
