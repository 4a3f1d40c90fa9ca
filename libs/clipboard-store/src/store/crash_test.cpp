// The store survives being killed at any moment. A child process runs a mixed workload on a real
// file and, after each capture the store reported done, appends its fingerprint to a log with
// write() and fsync(). The parent kills the child with SIGKILL at a random moment, reopens the
// file and checks it: it opens, passes SQLite's, SQLCipher's and the full-text indexes' own
// checks, has unique fingerprints, and still holds every logged capture and every item seen
// after the kill before. The next child goes on with the same file.
//
// The check is exact because no logged item can legitimately go away: the only statement that
// removes items is the purge of tombstones older than the undo window, and the virtual clock of
// the whole run spans less than that window. Purges still do real work: captures dated a month
// back expire, and the workload plants old scratch tombstones (texts starting "scratch:") that
// the purge removes with everything hanging off them.
//
// QUORVEL_CRASH_KILLS (environment) overrides the number of kills, QUORVEL_CRASH_SEED the seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "store_fixture.hpp"

#ifndef QUORVEL_CRASH_KILLS
#define QUORVEL_CRASH_KILLS 100
#endif

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::int64_t t0 = 1'700'000'000'000;
// The whole run's virtual time stays below the undo window (10 s), so no tombstone made during
// the run can become old enough for the purge.
constexpr std::int64_t run_span_ms = 9'000;
constexpr const char* owner = "acct-1";
constexpr const char* work_group = "group-6f1c1e0a-3b2d-4c5e-8f70-1a2b3c4d5e6f";
constexpr std::size_t log_line = 65;  // 64 hexadecimal digits and a line feed
constexpr int child_failed = 2;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

template <class T>
Status as_status(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<Rows> query_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sql + ": " + sqlite3_errmsg(db));
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const auto* text = sqlite3_column_text(stmt, c);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(sql + ": " + sqlite3_errmsg(db));
    return rows;
}

std::string describe(const Rows& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
        for (const auto& v : rows[i]) out += v + " ";
        out += "\n";
    }
    return out;
}

// --- The workload (child side) -----------------------------------------------------------------

// Texts of very different lengths, so some rows and their index entries spill into overflow pages.
std::string pool_text(int k) {
    std::string text = "剪贴板文本 #" + std::to_string(k) + " ";
    int repeat = k % 7 == 0 ? 300 : k % 3 == 0 ? 30 : 1;
    for (int i = 0; i < repeat; ++i) text += "内容 content " + std::to_string(i) + " ";
    return text;
}

ClipboardItem image_item(int k) {
    CapturedImage image;
    image.fingerprint = to_hex(sha256({as_bytes("crash-image/"), as_bytes(std::to_string(k))}));
    image.png.resize(3'000 + static_cast<std::size_t>(k) * 97);
    for (std::size_t i = 0; i < image.png.size(); ++i) image.png[i] = static_cast<std::uint8_t>(i * 31 + k);
    image.thumbnail.assign(image.png.begin(), image.png.begin() + 200);
    image.info = {.width = 40, .height = 30, .byte_length = image.png.size()};
    return new_image_item(std::move(image), "画图", "mspaint.exe", "desk");
}

class Workload {
  public:
    Workload(HistoryStore& store, std::mt19937_64& rng, ManualClock& clock, std::int64_t until, int log_fd,
             int round)
        : store_(store), rng_(rng), clock_(clock), until_(until), log_fd_(log_fd), round_(round) {}

    [[noreturn]] void run_forever(pid_t parent) {
        for (;;) {
            // An orphan (the test died) stops by itself.
            if (getppid() != parent) _exit(0);
            if (clock_.now_ms() < until_) clock_.advance(1);
            step();
        }
    }

  private:
    HistoryStore& store_;
    std::mt19937_64& rng_;
    ManualClock& clock_;
    std::int64_t until_;
    int log_fd_;
    int round_;
    int serial_ = 0;
    std::optional<std::string> last_deleted_;
    std::optional<ClearedItems> last_clear_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    // Failures the workload provokes on purpose (a target deleted or undone meanwhile) are fine;
    // anything else ends the child with its text, and the parent reports it.
    void check(const Status& st, const char* what) {
        if (st) return;
        // "Record no longer exists", "Undo has expired", "撤销期限已过".
        ErrorKind kind = st.error().kind;
        if (kind == ErrorKind::not_found || kind == ErrorKind::invalid_input) return;
        std::fprintf(stderr, "crash workload: %s failed: %s\n", what, st.error().message.c_str());
        _exit(child_failed);
    }

    void log_committed(const std::string& fingerprint) {
        std::string line = fingerprint + "\n";
        if (line.size() != log_line ||
            write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            fsync(log_fd_) != 0) {
            std::fprintf(stderr, "crash workload: cannot log %s\n", fingerprint.c_str());
            _exit(child_failed);
        }
    }

    void capture(ClipboardItem item) {
        Status st = capture_local_item(store_, item);
        check(st, "capture_local_item");
        if (st) log_committed(item.fingerprint);
    }

    std::optional<std::string> random_live_id() {
        auto rows = query_rows(
            store_.connection(),
            "SELECT id FROM items WHERE deleted_at IS NULL AND text NOT LIKE 'scratch:%' ORDER BY id");
        check(as_status(rows), "listing live items");
        if (rows->empty()) return std::nullopt;
        return (*rows)[static_cast<std::size_t>(pick(static_cast<int>(rows->size())))][0];
    }

    // An item deleted long before the undo window, with formats and recognised text, for the
    // purge to remove; its text marks it as fair game for the checks.
    void plant_scratch_tombstone() {
        std::string text = "scratch:" + std::to_string(round_) + ":" + std::to_string(serial_++);
        std::string id = "'" + text + "'";
        std::int64_t at = clock_.now_ms() - 20'000;
        std::string sql =
            "BEGIN;"
            "INSERT INTO items (id, text, kind, source, source_id, device, captured_at, created_at, favorite,"
            " fingerprint, deleted_at) VALUES (" +
            id + ", " + id + ", 'text', 's', 's', 'desk', " + std::to_string(at) + ", " + std::to_string(at) +
            ", 0, '" + text_fingerprint(text) + "', " + std::to_string(at) +
            ");"
            "INSERT INTO item_formats (item_id, name, data) VALUES (" +
            id +
            ", 'HTML Format', zeroblob(300));"
            "INSERT INTO item_ocr (item_id, text, language, recognized_at) VALUES (" +
            id + ", 'ocr " + text +
            "', 'zh-Hans', 1);"
            "COMMIT;";
        char* message = nullptr;
        if (sqlite3_exec(store_.connection(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::fprintf(stderr, "crash workload: scratch insert failed: %s\n", message ? message : "?");
            _exit(child_failed);
        }
    }

    void step() {
        int roll = pick(100);
        if (roll < 40) {
            // Mostly texts seen before (the row is refreshed or revived), some never seen.
            std::string text = pick(4)
                                   ? pool_text(pick(80))
                                   : "新的文本 " + std::to_string(round_) + "-" + std::to_string(serial_++);
            auto item = with_rich_formats(
                new_text_item(std::move(text), "记事本", "notepad.exe", "desk"),
                pick(2) ? FormatMap{{"HTML Format", to_bytes("<p>copied</p>")}} : FormatMap{});
            capture(std::move(item));
        } else if (roll < 45) {
            // Dated a month back: the purge expires it into a tombstone.
            auto item =
                new_text_item("一个月前的文本 #" + std::to_string(pick(20)), "记事本", "notepad.exe", "desk");
            item.captured_at = item.created_at = clock_.now_ms() - 31 * day_ms;
            capture(std::move(item));
        } else if (roll < 48) {
            capture(image_item(pick(10)));
        } else if (roll < 53) {
            auto item =
                new_text_item("来自手机的文本 #" + std::to_string(pick(20)), "备忘录", "notes", "phone");
            std::string event = std::to_string(round_) + "-" + std::to_string(serial_++);
            item.id = "cloud-" + event;
            Status st = capture_remote_item(store_, item, owner, std::to_string(100 + serial_), event);
            check(st, "capture_remote_item");
            if (st) log_committed(item.fingerprint);
        } else if (roll < 63) {
            if (auto id = random_live_id())
                check(update_favorite(store_, *id, pick(2) == 0), "update_favorite");
        } else if (roll < 73) {
            if (auto id = random_live_id()) {
                Status st = soft_delete_item(store_, *id);
                check(st, "soft_delete_item");
                if (st) last_deleted_ = *id;
            }
        } else if (roll < 79) {
            if (last_deleted_) check(restore_deleted_item(store_, *last_deleted_), "restore_deleted_item");
            last_deleted_.reset();
        } else if (roll < 82) {
            auto cleared = mark_history_cleared(store_);
            check(as_status(cleared), "mark_history_cleared");
            last_clear_ = *cleared;
        } else if (roll < 86) {
            if (last_clear_) {
                check(as_status(restore_cleared_items(store_, last_clear_->ids, last_clear_->deleted_at)),
                      "restore_cleared_items");
            }
            last_clear_.reset();
        } else if (roll < 93) {
            check(as_status(purge_expired(store_)), "purge_expired");
        } else {
            plant_scratch_tombstone();
        }
    }
};

// Writes one byte to `ready` once the store is open, then works until killed.
[[noreturn]] void child_main(const fs::path& db, const fs::path& log, int ready, std::int64_t start,
                             std::int64_t until, std::uint64_t seed, int round, pid_t parent) {
    ManualClock clock(start);
    set_clock_source(&clock);
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(child_failed);
    auto store = open_store(db, DatabaseKey(test_key));
    if (!store) {
        std::fprintf(stderr, "crash workload: open_store failed: %s\n", store.error().message.c_str());
        _exit(child_failed);
    }
    if (write(ready, "r", 1) != 1) _exit(child_failed);
    close(ready);
    std::mt19937_64 rng(seed);
    Workload(*store, rng, clock, until, fd, round).run_forever(parent);
}

// --- The checks (parent side) ------------------------------------------------------------------

// When the parent kills: while the child is still opening the store (schema script and purge),
// 0-30 ms into the workload, or right after the child reported some captures.
enum class KillMoment { while_opening, into_workload, after_captures };

std::uint64_t log_lines(const fs::path& log) {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size) / log_line;
}

// The logged fingerprints; a line the kill cut short is dropped from the file (that capture was
// never reported as done), so the next child appends after a whole line.
std::set<std::string> read_log(const fs::path& log) {
    std::set<std::string> fingerprints;
    if (!fs::exists(log)) return fingerprints;
    fs::resize_file(log, fs::file_size(log) / log_line * log_line);
    std::FILE* f = std::fopen(log.c_str(), "rb");
    if (!f) return fingerprints;
    char line[log_line + 1];
    while (std::fread(line, 1, log_line, f) == log_line) {
        EXPECT_EQ(line[log_line - 1], '\n') << "log line damaged";
        fingerprints.emplace(line, log_line - 1);
    }
    std::fclose(f);
    return fingerprints;
}

void expect_rows(sqlite3* db, const std::string& sql, const Rows& want, const char* what) {
    auto rows = query_rows(db, sql);
    ASSERT_TRUE(rows) << what << ": " << rows.error().message;
    EXPECT_EQ(*rows, want) << what << ":\n" << describe(*rows);
}

// Every check on the file after a kill; the non-scratch fingerprints found, for the next round.
std::set<std::string> check_after_kill(const fs::path& db_path, const std::set<std::string>& logged,
                                       const std::set<std::string>& seen_before) {
    std::set<std::string> present;
    auto store = open_store(db_path, DatabaseKey(test_key));
    EXPECT_TRUE(store) << "open after the kill: " << store.error().message;
    if (!store) return seen_before;
    sqlite3* db = store->connection();

    expect_rows(db, "PRAGMA integrity_check", {{"ok"}}, "integrity_check");
    expect_rows(db, "PRAGMA foreign_key_check", {}, "foreign_key_check");
    expect_rows(db, "PRAGMA cipher_integrity_check", {}, "cipher_integrity_check");
    expect_rows(db, "INSERT INTO items_fts(items_fts) VALUES('integrity-check')", {},
                "items_fts integrity-check");
    expect_rows(db, "INSERT INTO ocr_fts(ocr_fts) VALUES('integrity-check')", {}, "ocr_fts integrity-check");
    expect_rows(db, "SELECT fingerprint, COUNT(*) FROM items GROUP BY fingerprint HAVING COUNT(*) > 1", {},
                "duplicate fingerprints");

    auto rows = query_rows(db, "SELECT fingerprint FROM items WHERE text NOT LIKE 'scratch:%'");
    EXPECT_TRUE(rows) << rows.error().message;
    if (rows) {
        for (auto& r : *rows) present.insert(r[0]);
    }
    std::size_t lost = 0;
    for (const auto& f : logged) {
        if (!present.contains(f) && lost++ < 5) ADD_FAILURE() << "a capture reported done is gone: " << f;
    }
    for (const auto& f : seen_before) {
        if (!present.contains(f) && lost++ < 5)
            ADD_FAILURE() << "an item present after an earlier kill is gone: " << f;
    }

    // SQLCipher's page check once more, on the main file with the WAL folded into it.
    expect_rows(db, "PRAGMA wal_checkpoint(TRUNCATE)", {{"0", "0", "0"}}, "wal_checkpoint");
    expect_rows(db, "PRAGMA cipher_integrity_check", {}, "cipher_integrity_check after the checkpoint");
    return present;
}

TEST(Crash, KilledWorkloadNeverLosesAReportedCapture) {
    const std::uint64_t kills = env_number("QUORVEL_CRASH_KILLS", QUORVEL_CRASH_KILLS);
    const std::uint64_t seed = env_number("QUORVEL_CRASH_SEED", std::random_device{}());
    std::printf("[ crash    ] %llu kills, QUORVEL_CRASH_SEED=%llu\n", static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));

    ScopedManualClock clock(t0);
    TempDir dir;
    const fs::path db_path = dir / "history.sqlite3";
    const fs::path log = dir / "committed.log";
    {
        HistoryStore store = open_test_store(db_path);
        // The account takes part in shared metadata, so favourites, deletions and expiry queue.
        set_sync_state_row(store, "active_owner", owner);
        set_sync_state_row(store, std::string("metadata-ready:") + owner, "1");
        insert_group(store, work_group, "工作");
        insert_item(store, {.id = "seed-grouped", .text = "分组里的文本", .captured_at = t0 - 5'000});
        link_group(store, "seed-grouped", work_group);
        insert_item(store,
                    {.id = "seed-image", .text = "图片 · 1 × 1", .kind = "image", .captured_at = t0 - 4'000});
        insert_asset(store, "seed-image", 1, 1, as_bytes("png"), as_bytes("thumbnail"));
        insert_ocr(store, "seed-image", "图片里识别出的字");
    }

    std::mt19937_64 rng(seed);
    std::set<std::string> seen;
    std::set<std::string> logged;
    const std::int64_t window = run_span_ms / static_cast<std::int64_t>(kills ? kills : 1);
    std::uint64_t kills_at[3] = {};
    const pid_t parent = getpid();

    for (std::uint64_t round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", QUORVEL_CRASH_SEED=" + std::to_string(seed));
        const std::int64_t start = t0 + static_cast<std::int64_t>(round) * window;
        const std::int64_t until = std::min(start + window, t0 + run_span_ms);
        const std::uint64_t lines_at_start = log_lines(log);
        const std::uint64_t roll = rng() % 10;
        const KillMoment moment = roll < 2   ? KillMoment::while_opening
                                  : roll < 6 ? KillMoment::into_workload
                                             : KillMoment::after_captures;
        const auto sleep = std::chrono::microseconds(rng() % 30'001);
        const std::uint64_t wanted_lines = 1 + rng() % 6;
        const std::uint64_t child_seed = rng();
        ++kills_at[static_cast<int>(moment)];

        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0) << "fork";
        if (child == 0) {
            close(ready[0]);
            child_main(db_path, log, ready[1], start, until, child_seed, static_cast<int>(round), parent);
        }
        close(ready[1]);

        // A child that ends by itself is seen by waitpid; one that hangs is killed after a while.
        int status = 0;
        bool exited = false;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        if (moment != KillMoment::while_opening) {
            pollfd p{ready[0], POLLIN, 0};
            char byte;
            if (poll(&p, 1, 5'000) != 1 || read(ready[0], &byte, 1) != 1)
                exited = waitpid(child, &status, WNOHANG) == child;
        }
        if (!exited && moment == KillMoment::after_captures) {
            while (log_lines(log) < lines_at_start + wanted_lines &&
                   std::chrono::steady_clock::now() < give_up) {
                if (waitpid(child, &status, WNOHANG) == child) {
                    exited = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        } else if (!exited) {
            std::this_thread::sleep_for(sleep);
        }
        if (!exited) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        // Closed only now, so that a child that opened faster than expected never writes into a
        // pipe without a reader.
        close(ready[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the workload ended by itself (exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
            << ", signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "); its error is above";

        auto now_logged = read_log(log);
        logged.insert(now_logged.begin(), now_logged.end());
        clock->set(until);
        seen = check_after_kill(db_path, logged, seen);
        if (HasFailure()) break;
    }
    std::printf(
        "[ crash    ] %llu kills (%llu while opening, %llu 0-30 ms into the workload, %llu right after"
        " reported captures); %llu captures reported, %zu distinct; %zu items at the end\n",
        static_cast<unsigned long long>(kills), static_cast<unsigned long long>(kills_at[0]),
        static_cast<unsigned long long>(kills_at[1]), static_cast<unsigned long long>(kills_at[2]),
        static_cast<unsigned long long>(log_lines(log)), logged.size(), seen.size());
    RecordProperty("kills", static_cast<int>(kills));
    EXPECT_GT(logged.size(), 0u) << "the workload never got a capture through";
}

}  // namespace
}  // namespace quorvel
