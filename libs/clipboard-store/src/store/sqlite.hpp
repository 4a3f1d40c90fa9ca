#pragma once
// A small C++ face on the SQLite C API for the store's own statements: prepared statements with
// positional parameters, checked column reads, one-row and exists queries, and failures as values
// carrying SQLite's own text and what the failure means for the caller.
//
// Every statement is made by Statement::prepare, so that one place decides how statements are
// made and kept: on a connection with a statement cache (every store connection has one), each
// statement text is prepared once and kept.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::sqlite {

// What a failure answered with result code `rc` (primary or extended) means for the caller:
// busy or locked, the storage failing, a connection that cannot be used again (a damaged or
// foreign file, or SQLCipher's codec in error after a failed page read), or any other failure of
// the engine. With `db`, the connection's own state is asked too.
ErrorKind kind_of(sqlite3* db, int rc);

// The failure of the last call on `db`: SQLite's message, its extended result code and its kind.
Error error_of(sqlite3* db, int rc);

// What a single-row read answers when it finds no row.
inline Error no_row() {
    return Error{"Query returned no rows", ErrorKind::not_found};
}

// What the store's own rows give when they do not read (a settings or queue row that is not the JSON
// it should be): damage in the file rather than the caller's input, so the reader's failure keeps
// its text and becomes a plain failure.
template <class T>
Result<T> from_stored(Result<T> read) {
    if (!read) read.error().kind = ErrorKind::failed;
    return read;
}

class StatementCache;
struct CachedStatement;

class Statement {
  public:
    // From the connection's statement cache when it has one: then the statement is handed back
    // to the cache when this object goes, reset and without its values.
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);

    Statement(Statement&& other) noexcept
        : db_(other.db_),
          stmt_(std::exchange(other.stmt_, nullptr)),
          bind_rc_(other.bind_rc_),
          home_(std::move(other.home_)),
          kept_(std::exchange(other.kept_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept {
        std::swap(db_, other.db_);
        std::swap(stmt_, other.stmt_);
        std::swap(bind_rc_, other.bind_rc_);
        std::swap(home_, other.home_);
        std::swap(kept_, other.kept_);
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding: parameters are numbered from 1 (?1, ?2, ...). A failed bind (a value too big, no
    // memory, a parameter the statement does not have) is kept and returned by the next step(),
    // since SQLite would run with NULL instead.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    // Bytes bind as a blob; an empty one is still a blob, never NULL.
    Statement& bind(int index, ByteView bytes);
    Statement& bind(int index, const Bytes& bytes) { return bind(index, ByteView(bytes)); }
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }
    // Binds `values` to ?1, ?2, ... in order.
    template <class... T>
    Statement& bind_all(const T&... values) {
        int index = 0;
        (bind(++index, values), ...);
        return *this;
    }
    // Binds only when the statement has a parameter of that number: for conditions assembled from
    // pieces, each using some of one shared set of parameters.
    template <class T>
    Statement& bind_if_used(int index, const T& value) {
        if (index <= sqlite3_bind_parameter_count(stmt_)) bind(index, value);
        return *this;
    }

    // Advances: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end, for statements that return no rows.
    Status run();
    // Steps once and requires a row, whose columns 0, 1, ... are read into `outs`.
    template <class... T>
    Status row(T&... outs) {
        QUORVEL_TRY_ASSIGN(bool found, step());
        if (!found) return std::unexpected(no_row());
        return read_row(outs...);
    }
    // Steps once: a row is read into `outs` and answers true; no row answers false.
    template <class... T>
    Result<bool> optional_row(T&... outs) {
        QUORVEL_TRY_ASSIGN(bool found, step());
        if (found) QUORVEL_TRY(read_row(outs...));
        return found;
    }
    // Makes the statement ready to run again; bindings stay.
    void reset() { sqlite3_reset(stmt_); }
    // Rows changed by the last completed statement on this connection.
    std::int64_t changes() const { return sqlite3_changes64(db_); }

    // Checked column reads of the current row (columns numbered from 0). NULL, or a value that
    // does not fit the type, is a conversion failure naming the column.
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    Result<std::string> text(int column) const;
    Result<std::int64_t> int64(int column) const;
    Result<std::uint64_t> uint64(int column) const;
    Result<std::uint32_t> uint32(int column) const;
    Result<bool> boolean(int column) const;
    Result<Bytes> blob(int column) const;
    // A NULL reads as absent.
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<std::optional<std::int64_t>> optional_int64(int column) const;

    // Column reads into variables, for reading a row's columns in one go.
    Status get(int column, std::string& out) const { return assign_to(text(column), out); }
    Status get(int column, std::int64_t& out) const { return assign_to(int64(column), out); }
    Status get(int column, std::uint64_t& out) const { return assign_to(uint64(column), out); }
    Status get(int column, std::uint32_t& out) const { return assign_to(uint32(column), out); }
    Status get(int column, bool& out) const { return assign_to(boolean(column), out); }
    Status get(int column, Bytes& out) const { return assign_to(blob(column), out); }
    Status get(int column, std::optional<std::string>& out) const {
        return assign_to(optional_text(column), out);
    }
    Status get(int column, std::optional<std::int64_t>& out) const {
        return assign_to(optional_int64(column), out);
    }
    // Reads columns 0, 1, ... of the current row into `outs`, in order.
    template <class... T>
    Status read_row(T&... outs) const {
        [[maybe_unused]] int column = 0;
        Status st;
        ((st = st ? get(column++, outs) : st), ...);
        return st;
    }

    // Steps through every row, calling `on_row` (returning Status) for each; the first failure ends it.
    template <class OnRow>
    Status for_each_row(OnRow&& on_row) {
        for (;;) {
            QUORVEL_TRY_ASSIGN(bool more, step());
            if (!more) return {};
            QUORVEL_TRY(on_row());
        }
    }

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class StatementCache;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> home, CachedStatement* kept)
        : db_(db), stmt_(stmt), home_(std::move(home)), kept_(kept) {}
    static Result<Statement> prepare_uncached(sqlite3* db, std::string_view sql);
    Error conversion_error(int column, std::string_view wanted) const;
    Statement& note_bind(int rc) {
        if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
        return *this;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int bind_rc_ = SQLITE_OK;
    // The cache that keeps this statement, and its place there; none for a statement of its own.
    std::shared_ptr<StatementCache> home_;
    CachedStatement* kept_ = nullptr;
};

// Prepared statements kept with a connection for its whole life, so that the store's operations
// do not compile the same statements again on every call. Each statement text is prepared once
// (as a long-lived statement) and handed out to one caller at a time; a caller that asks while
// the kept one is out gets one of its own. A statement comes back reset and with its values
// cleared, so nothing of one caller reaches the next. The cache changes no result: a statement
// recompiles itself when the schema changes.
//
// Attached to a connection, it serves every Statement::prepare on it until it is detached, which
// must happen before the connection is closed (kept statements would keep it open).
std::shared_ptr<StatementCache> attach_statement_cache(sqlite3* db);
void detach_statement_cache(sqlite3* db, const std::shared_ptr<StatementCache>& cache);
// How many statements the cache keeps (for tests).
std::size_t kept_statements(const StatementCache& cache);

// Prepares `sql` with `values` bound to ?1, ?2, ... in order.
template <class... T>
Result<Statement> prepare(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, Statement::prepare(db, sql));
    stmt.bind_all(values...);
    return stmt;
}

// Runs a statement that returns no rows.
template <class... T>
Status run(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, prepare(db, sql, values...));
    return stmt.run();
}

// Runs a statement that returns no rows; the number of rows it changed.
template <class... T>
Result<std::int64_t> run_counting_changes(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, prepare(db, sql, values...));
    QUORVEL_TRY(stmt.run());
    return stmt.changes();
}

// Whether the query yields a row.
template <class... T>
Result<bool> exists(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, prepare(db, sql, values...));
    return stmt.step();
}

// The first column of the query's first row; no row is the no-row failure.
template <class Out, class... T>
Result<Out> query_one(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, prepare(db, sql, values...));
    Out out{};
    QUORVEL_TRY(stmt.row(out));
    return out;
}

// The first column of the query's first row, or none when the query yields no row.
template <class Out, class... T>
Result<std::optional<Out>> query_optional(sqlite3* db, std::string_view sql, const T&... values) {
    QUORVEL_TRY_ASSIGN(Statement stmt, prepare(db, sql, values...));
    Out out{};
    QUORVEL_TRY_ASSIGN(bool found, stmt.optional_row(out));
    if (!found) return std::optional<Out>{};
    return std::optional<Out>(std::move(out));
}

// Runs a batch of statements without parameters (the schema script, pragmas, BEGIN/COMMIT).
Status exec(sqlite3* db, const char* sql);

}  // namespace quorvel::sqlite

namespace quorvel::sqlite {

namespace detail {

template <class Body>
auto in_transaction_begun_by(sqlite3* db, const char* begin, Body&& body) -> decltype(body()) {
    using R = decltype(body());
    if (auto st = run(db, begin); !st) return R(std::unexpect, st.error());
    R result = body();
    // A failed statement can end the transaction by itself (SQLite rolls back on I/O errors and
    // the like); going on to COMMIT would then report success for a partial change.
    if (result && sqlite3_get_autocommit(db)) {
        result = R(std::unexpect,
                   Error{"the transaction was rolled back by the database", kind_of(db, SQLITE_ERROR)});
    }
    if (result) {
        if (auto st = run(db, "COMMIT"); !st) result = R(std::unexpect, st.error());
    }
    if (!result && !sqlite3_get_autocommit(db)) (void)run(db, "ROLLBACK");
    return result;
}

}  // namespace detail

// Runs `body` (returning Status or Result<T>) between "BEGIN DEFERRED" and "COMMIT". Any failure,
// the commit's own included, ends with "ROLLBACK" (whose own failure is ignored) and is returned,
// so the database is exactly as before.
template <class Body>
auto in_transaction(sqlite3* db, Body&& body) -> decltype(body()) {
    return detail::in_transaction_begun_by(db, "BEGIN DEFERRED", body);
}

// in_transaction begun with "BEGIN IMMEDIATE": the write lock is taken first (waiting for another
// connection's writer as long as the busy timeout lets), so the body reads the latest state and
// no other connection commits until it ends. For a body that writes what it computed from its own
// reads: in a deferred transaction those reads may be of a state that another connection changes
// before the first write (which then fails busy), and the work is lost.
template <class Body>
auto in_write_transaction(sqlite3* db, Body&& body) -> decltype(body()) {
    return detail::in_transaction_begun_by(db, "BEGIN IMMEDIATE", body);
}

}  // namespace quorvel::sqlite
