/*
 * Compiles, binds, steps and reads SQLite statements, and turns result codes into errors whose
 * kind tells the caller what can be done next. Statement::prepare looks for a cache attached to
 * the connection and leases the statement from it, or compiles a fresh one when there is none.
 * Binds only record their first failure, which step() reports before anything runs; column reads
 * then check the stored type of the current row. The destructor gives a leased statement back and
 * finalizes one of its own. A cache is attached before the statements it should serve and detached
 * before the connection closes.
 */
#include "sqlite.hpp"

#include <limits>
#include <string>
#include <unordered_map>

namespace quorvel::sqlite {

namespace {

// SQLCipher keeps a failed page decryption (a read error, a damaged page) for the life of the
// connection: every later page read fails, with "out of memory", whatever the code of the first
// failure was. The codec tells through this pragma, which it answers without reading a page. (A
// connection without a key has no codec and reads as failed too; the store keys every connection
// before its first statement.)
bool codec_failed(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    bool failed = false;
    // No row, a NULL value or a failed prepare counts as not failed, so the result code then
    // decides the kind.
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_status", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        failed = value && std::string_view(value) == "0";
    }
    sqlite3_finalize(stmt);
    return failed;
}

}  // namespace

ErrorKind kind_of(sqlite3* db, int rc) {
    // The codec's state outranks the code: a later page read reporting out of memory would
    // otherwise land in the default case as an ordinary database failure.
    if (db && codec_failed(db)) return ErrorKind::broken;
    // Extended codes carry the primary code in their low byte: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff is 10, SQLITE_IOERR, so it maps to io.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorKind::busy;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
            return ErrorKind::io;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ErrorKind::broken;
        case SQLITE_INTERRUPT:
            return ErrorKind::interrupted;
        default:
            return ErrorKind::database;
    }
}

Error error_of(sqlite3* db, int rc) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    // When the connection records no error of its own, the code the caller saw is the one to
    // report.
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) code = rc;
    // The text is taken first: the kind's probe runs a statement of its own.
    return Error{message + " (SQLite error " + std::to_string(code) + ")", kind_of(db, code)};
}

struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool out = false;  // handed to a caller
};

// Each leased Statement holds a shared pointer to the cache, so the cache outlives its detaching
// until the last lease is returned. No lock is taken here, so calls on one cache must not overlap.
class StatementCache : public std::enable_shared_from_this<StatementCache> {
  public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { close(); }

    Result<Statement> lease(std::string_view sql) {
        if (auto it = kept_.find(sql); it != kept_.end()) {
            // The kept statement is in use, perhaps halfway through its rows. Sharing it would let
            // the second caller rebind or reset it under the first, so a nested use of the same
            // text gets its own.
            if (it->second.out) return Statement::prepare_uncached(db_, sql);
            it->second.out = true;
            return Statement(db_, it->second.stmt, shared_from_this(), &it->second);
        }
        // At the limit nothing is evicted: texts already kept go on being served, and new ones are
        // compiled for each use.
        if (!open_ || kept_.size() >= max_kept) return Statement::prepare_uncached(db_, sql);
        sqlite3_stmt* stmt = nullptr;
        // The persistent flag tells SQLite that the statement will be held for long, so it avoids
        // spending the connection's small lookaside memory on it.
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return std::unexpected(error_of(db_, rc));
        }
        if (!stmt) return Statement(db_, nullptr);  // no statement in the text: nothing to keep
        // The key is a copy, as the caller's text may be gone by the next lookup. The address of
        // the entry can be handed out because unordered_map keeps its elements in place when it
        // rehashes, and no entry is erased.
        auto [it, added] = kept_.emplace(std::string(sql), CachedStatement{stmt, true});
        return Statement(db_, stmt, shared_from_this(), &it->second);
    }

    void give_back(CachedStatement& kept) {
        // close() passed over this statement while it was out, so it is finalized here; until then
        // it would hold the connection open.
        if (!open_) {
            sqlite3_finalize(std::exchange(kept.stmt, nullptr));
            return;
        }
        // Reset ends a run left before its last row, but it keeps the bound values, so those are
        // cleared separately. Its result only repeats the failure of the last step and is ignored.
        sqlite3_reset(kept.stmt);
        sqlite3_clear_bindings(kept.stmt);
        kept.out = false;
    }

    // Statements still out are finalized when they come back.
    void close() {
        open_ = false;
        for (auto& [sql, kept] : kept_) {
            // Nulling the pointer makes a second close(), such as the destructor's after a detach,
            // harmless: finalizing null does nothing.
            if (!kept.out) sqlite3_finalize(std::exchange(kept.stmt, nullptr));
        }
    }

    std::size_t size() const { return kept_.size(); }

  private:
    // Statement texts are fixed or assembled from fixed pieces, so their number is bounded; the
    // limit only guards against a caller that makes texts without end.
    static constexpr std::size_t max_kept = 512;

    // Hashing through string_view, together with the transparent equality, lets lease() look up a
    // text without building a std::string.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    sqlite3* db_;
    bool open_ = true;
    std::unordered_map<std::string, CachedStatement, Hash, std::equal_to<>> kept_;
};

namespace {

#if SQLITE_VERSION_NUMBER >= 3044000
constexpr const char* cache_key = "quorvel.statements";
#endif

StatementCache* cache_of(sqlite3* db) {
#if SQLITE_VERSION_NUMBER >= 3044000
    return db ? static_cast<StatementCache*>(sqlite3_get_clientdata(db, cache_key)) : nullptr;
#else
    (void)db;
    return nullptr;  // an engine without client data on connections prepares every time
#endif
}

}  // namespace

std::shared_ptr<StatementCache> attach_statement_cache(sqlite3* db) {
#if SQLITE_VERSION_NUMBER >= 3044000
    auto cache = std::make_shared<StatementCache>(db);
    // The connection gets a bare pointer with no destructor, so the caller must keep the returned
    // owner until it detaches. A null return means no cache, and prepare then compiles each time.
    if (db && sqlite3_set_clientdata(db, cache_key, cache.get(), nullptr) == SQLITE_OK) return cache;
#else
    (void)db;
#endif
    return nullptr;
}

void detach_statement_cache(sqlite3* db, const std::shared_ptr<StatementCache>& cache) {
    if (!cache) return;
#if SQLITE_VERSION_NUMBER >= 3044000
    // The pointer is cleared before closing, so that a later prepare on this connection no longer
    // reaches the cache.
    if (db) sqlite3_set_clientdata(db, cache_key, nullptr, nullptr);
#else
    (void)db;
#endif
    cache->close();
}

std::size_t kept_statements(const StatementCache& cache) {
    return cache.size();
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    if (StatementCache* cache = cache_of(db)) return cache->lease(sql);
    return prepare_uncached(db, sql);
}

Result<Statement> Statement::prepare_uncached(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so the text need not end in a zero byte. Only the first statement in
    // it is compiled.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db, rc));
    }
    return Statement(db, stmt);
}

Statement::~Statement() {
    if (kept_) {
        home_->give_back(*kept_);
    } else if (stmt_) {
        sqlite3_finalize(stmt_);
    }
}

Statement& Statement::bind(int index, std::string_view text) {
    // Copied, so that a temporary argument cannot dangle until the statement runs; an empty view
    // may have no data pointer, which SQLite would take for NULL.
    return note_bind(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::int64_t value) {
    return note_bind(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, ByteView bytes) {
    // SQLite binds a null pointer as NULL, so an empty view needs some real address; with size 0
    // the byte itself is not read.
    static const std::uint8_t empty = 0;
    return note_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                         SQLITE_TRANSIENT));
}

Statement& Statement::bind_null(int index) {
    return note_bind(sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
    if (bind_rc_ != SQLITE_OK) {
        int rc = std::exchange(bind_rc_, SQLITE_OK);
        // Later binds may have replaced the connection's last error, so the message is made from
        // the saved code alone.
        return std::unexpected(error_of(nullptr, rc));
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_, rc));
}

Status Statement::run() {
    for (;;) {
        QUORVEL_TRY_ASSIGN(bool more, step());
        if (!more) return {};
    }
}

Error Statement::conversion_error(int column, std::string_view wanted) const {
    const char* name = sqlite3_column_name(stmt_, column);
    // Indexed by SQLite's type codes, 1 for integer to 5 for null; the blank fills the unused 0.
    static constexpr const char* types[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    int type = sqlite3_column_type(stmt_, column);
    // A stored value of the wrong type is damage in the file, not a failure of the engine.
    return Error{"Invalid column type " + std::string(type >= 1 && type <= 5 ? types[type] : "?") +
                     " at index: " + std::to_string(column) + ", name: " + (name ? name : "") +
                     " (expected " + std::string(wanted) + ")",
                 ErrorKind::failed};
}

Result<std::string> Statement::text(int column) const {
    // The type is asked before the value is fetched, since fetching as text can convert the column
    // and so hide what was stored.
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return std::unexpected(conversion_error(column, "text"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Taking the length from SQLite keeps text with embedded zero bytes whole.
    return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::int64_t> Statement::int64(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
        return std::unexpected(conversion_error(column, "integer"));
    }
    return sqlite3_column_int64(stmt_, column);
}

Result<std::uint64_t> Statement::uint64(int column) const {
    QUORVEL_TRY_ASSIGN(std::int64_t v, int64(column));
    if (v < 0) return std::unexpected(conversion_error(column, "unsigned integer"));
    return static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> Statement::uint32(int column) const {
    QUORVEL_TRY_ASSIGN(std::int64_t v, int64(column));
    // 4294967295 still fits; 4294967296 or -1 is a conversion failure instead of wrapping round.
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(conversion_error(column, "unsigned 32-bit integer"));
    }
    return static_cast<std::uint32_t>(v);
}

Result<bool> Statement::boolean(int column) const {
    QUORVEL_TRY_ASSIGN(std::int64_t v, int64(column));
    return v != 0;
}

Result<Bytes> Statement::blob(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    // Text is accepted too and gives its raw bytes; numbers and NULL are refused.
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return std::unexpected(conversion_error(column, "blob"));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // SQLite returns a null pointer for a zero-length blob, which reads as empty bytes.
    return data ? Bytes(data, data + size) : Bytes{};
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    // NULL has to be caught first, because text() treats it as a conversion failure.
    if (is_null(column)) return std::optional<std::string>{};
    QUORVEL_TRY_ASSIGN(std::string v, text(column));
    return std::optional<std::string>(std::move(v));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
    if (is_null(column)) return std::optional<std::int64_t>{};
    QUORVEL_TRY_ASSIGN(std::int64_t v, int64(column));
    return std::optional<std::int64_t>(v);
}

Status exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    int code = sqlite3_extended_errcode(db);
    return fail(text + " (SQLite error " + std::to_string(code) + ")", kind_of(db, code));
}
}  // namespace quorvel::sqlite
