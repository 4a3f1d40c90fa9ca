// The store survives being killed at any moment, and a power loss as well. A child process runs a
// mixed workload on a real file. Before each operation it logs what it is about to do ("B"), after
// the operation returns what the operation changed ("D": the new state of every item that changed,
// read back from the store). The parent kills the child with SIGKILL at a random moment and checks
// the file: it passes SQLite's, SQLCipher's and the full-text indexes' own checks, and every item
// is exactly as the logged operations left it, except for what the one operation cut off by the
// kill changed, which must have happened completely or not at all. The next child goes on with
// the same file.
//
// Half the rounds run the child's files through the fault VFS in power-loss mode: every write not
// yet synced at the kill is dropped, as a power loss drops a disk's cache. A kill alone leaves the
// operating system's cache intact, so only these rounds show that a reported change was synced.
//
// Each local capture carries a format of its own ("x-capture"), so whether the capture cut off by
// the kill happened shows in the item's formats, and all else of the capture (time, liveness, the
// recent-capture row, the upload) must then agree. A remote capture shows by its event marker, with
// which its cursor and, for content never seen before, its item must agree.
//
// Groups are created with members, renamed, removed and set for an item; images get recognised
// text (and with it their title); plain texts are edited, restored and undone. Each item's state
// holds its groups, a digest of its text and of its recognised text, and the groups' names are
// followed beside the items, so that each of these too shows all of its effect or none of it. An
// edit changes the item's fingerprint: its old entry goes and a new one comes, carrying the rest.
//
// The operations of sync (recording an origin, receiving a shared revision with or without
// applying it, seeding, adopting, the backfill scan) change many rows at once, items, groups and
// bookkeeping alike. Before each one the child runs it on a copy of the file and logs the digest of
// the whole file before and after it (queued rows' random ids aside); one cut off by the kill must
// leave the file at one of the two.
//
// No item can legitimately go away: the only statement that removes items is the purge of
// tombstones older than the undo window, and the virtual clock of the whole run spans less than
// that window. Purges still do real work: captures dated a month back expire, and the workload
// plants old scratch tombstones (texts starting "scratch:") that the purge removes.
//
// QUORVEL_CRASH_KILLS (environment) overrides the number of kills, QUORVEL_CRASH_SEED the seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.hpp"
#include "item_states.hpp"
#include "previous_index.hpp"
#include "previous_queue_form.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/capture_origins.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/store/metadata_joining.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "quorvel/support/try.hpp"
#include "store_fixture.hpp"

#ifndef QUORVEL_CRASH_KILLS
#define QUORVEL_CRASH_KILLS 60
#endif

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using QueryRows = std::vector<std::vector<std::string>>;

constexpr std::int64_t run_start = 1'700'000'000'000;
// The whole run's virtual time stays below the undo window (10 s), so no tombstone made during
// the run can become old enough for the purge.
constexpr std::int64_t run_span_ms = 9'000;
constexpr std::int64_t recent_window_ms = 10'000;
constexpr const char* workload_owner = "acct-1";
constexpr const char* workload_group = "group-6f1c1e0a-3b2d-4c5e-8f70-1a2b3c4d5e6f";
constexpr const char* capture_format = "x-capture";
constexpr int child_failed = 2;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 10);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + 1) {
        parts.push_back(text.substr(at, next - at));
    }
    parts.push_back(text.substr(at));
    return parts;
}

std::int64_t to_number(const std::string& text) {
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

Result<QueryRows> query_rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sql + ": " + sqlite3_errmsg(db));
    }
    QueryRows rows;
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

// The event marker of a received item, as the capture writes it.
std::string event_marker(std::int64_t captured_at, std::string_view device) {
    return R"({"capturedAt":)" + std::to_string(captured_at) + R"(,"device":")" + std::string(device) +
           R"("})";
}

// The whole file's contents as one short text.
std::string file_digest(HistoryStore& store) {
    return text_digest(logical_dump_without_ids(store));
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
    Workload(HistoryStore& store, fs::path db_path, std::mt19937_64& rng, ManualClock& clock,
             std::int64_t until, int log_fd, int round, ItemStates states, GroupStates groups)
        : store_(store),
          db_path_(std::move(db_path)),
          db_(store.connection()),
          rng_(rng),
          clock_(clock),
          until_(until),
          log_fd_(log_fd),
          round_(round),
          states_(std::move(states)),
          groups_(std::move(groups)) {}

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
    fs::path db_path_;
    sqlite3* db_;
    std::mt19937_64& rng_;
    ManualClock& clock_;
    std::int64_t until_;
    int log_fd_;
    int round_;
    ItemStates states_;
    GroupStates groups_;
    int serial_ = 0;
    std::optional<std::pair<std::string, std::string>> last_deleted_;  // id, fingerprint
    std::optional<ClearedItems> last_clear_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    std::string now() const { return std::to_string(clock_.now_ms()); }
    std::string serial() { return std::to_string(round_) + "-" + std::to_string(serial_++); }

    [[noreturn]] static void die(const std::string& what) {
        std::fprintf(stderr, "crash workload: %s\n", what.c_str());
        _exit(child_failed);
    }

    QueryRows rows(const std::string& sql) {
        auto r = query_rows(db_, sql);
        if (!r) die(r.error().message);
        return *r;
    }

    // Before the operation: what it is about to do, with what the parent needs to judge it.
    void begin(std::initializer_list<std::string> fields) {
        std::string line = "B";
        for (const auto& f : fields) line += "\t" + f;
        log_line(line);
    }

    // After it: whether it was done (false for a refusal the workload provokes on purpose, such
    // as a target deleted meanwhile) and what it changed. Any other failure ends the child.
    void done(const Status& st, const char* what) {
        if (!st && st.error().kind != ErrorKind::not_found && st.error().kind != ErrorKind::invalid_input) {
            die(std::string(what) + " failed: " + st.error().message);
        }
        auto after = read_item_states(db_, workload_owner);
        if (!after) die(after.error().message);
        auto groups = read_group_states(db_);
        if (!groups) die(groups.error().message);
        std::string line = st ? "D\t1" : "D\t0";
        for (const auto& change : state_changes(states_, *after)) line += "\t" + encode_change(change);
        for (const auto& change : group_changes(groups_, *groups)) line += "\t" + encode_group_change(change);
        states_ = std::move(*after);
        groups_ = std::move(*groups);
        log_line(line);
    }

    // The page cache keeps the log through a SIGKILL, and the parent reads it only after one.
    void log_line(const std::string& text) {
        std::string line = text + "\n";
        if (write(log_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("cannot log");
    }

    std::optional<std::pair<std::string, std::string>> random_live_item() {
        QueryRows live = rows(
            "SELECT id, fingerprint FROM items WHERE deleted_at IS NULL AND text NOT LIKE 'scratch:%'"
            " ORDER BY id");
        if (live.empty()) return std::nullopt;
        const auto& row = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        return std::pair(row[0], row[1]);
    }

    // Whether the capture will queue an upload: not when the same content was seen less than ten
    // seconds ago for the account.
    bool expects_upload(const std::string& fingerprint) {
        QueryRows seen =
            rows("SELECT last_seen FROM capture_recent WHERE owner = " + sql_quoted(workload_owner) +
                 " AND fingerprint = " + sql_quoted(fingerprint));
        if (seen.empty()) return true;
        std::int64_t age = clock_.now_ms() - to_number(seen[0][0]);
        return !(age >= 0 && age <= recent_window_ms);
    }

    void capture(ClipboardItem item) {
        FormatMap formats = item.formats;
        formats[capture_format] = to_bytes(serial());
        item = with_rich_formats(std::move(item), std::move(formats));
        begin({"capture", now(), item.fingerprint, item.id, std::to_string(item.captured_at),
               formats_text(item.formats), expects_upload(item.fingerprint) ? "1" : "0",
               text_digest(item.text)});
        done(capture_local_item(store_, item), "capture_local_item");
    }

    void capture_remote() {
        bool unique = pick(2) == 0;
        std::string event = serial();
        auto item = new_text_item(
            unique ? "来自手机的新文本 " + event : "来自手机的文本 #" + std::to_string(pick(20)), "备忘录",
            "notes", "phone");
        item.id = "cloud-" + event;
        std::string cursor = std::to_string(100 + 1000 * round_ + serial_);
        begin({"remote", now(), item.fingerprint, event, cursor, std::to_string(item.captured_at),
               unique ? "1" : "0", text_digest(item.text)});
        done(capture_remote_item(store_, item, workload_owner, cursor, event), "capture_remote_item");
    }

    std::string random_group() {
        QueryRows ids = rows("SELECT id FROM groups ORDER BY id");
        if (ids.empty()) return {};
        return ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))][0];
    }

    // Up to three live items, one of them sometimes twice.
    void create_group() {
        std::vector<std::string> ids;
        std::string fingerprints;
        for (int n = pick(4); n > 0; --n) {
            auto target = random_live_item();
            if (!target) break;
            ids.push_back(target->first);
            fingerprints += (fingerprints.empty() ? "" : ",") + target->second;
        }
        if (!ids.empty() && pick(3) == 0) ids.push_back(ids.front());
        std::string name = "组" + serial();
        begin({"group_create", now(), name, fingerprints});
        done(as_status(insert_group(store_, name, ids)), "insert_group");
    }

    void rename_group() {
        std::string id = random_group();
        if (id.empty()) return;
        std::string name = "改" + serial();
        begin({"group_rename", now(), id, name});
        done(update_group_name(store_, id, name), "update_group_name");
    }

    void delete_group() {
        std::string id = random_group();
        if (id.empty()) return;
        begin({"group_remove", now(), id});
        done(remove_group(store_, id), "remove_group");
    }

    // Each group with a chance of one in three, one of them sometimes twice.
    void set_groups() {
        auto target = random_live_item();
        if (!target) return;
        std::vector<std::string> ids;
        for (const auto& row : rows("SELECT id FROM groups ORDER BY id")) {
            if (pick(3) == 0) ids.push_back(row[0]);
        }
        std::string wanted;
        for (const auto& id : ids) wanted += (wanted.empty() ? "" : ",") + id;
        if (!ids.empty() && pick(2) == 0) ids.push_back(ids.back());
        begin({"set_groups", now(), target->second, wanted});
        done(replace_item_groups(store_, target->first, ids), "replace_item_groups");
    }

    void recognise() {
        QueryRows images = rows(
            "SELECT id, fingerprint, text FROM items WHERE kind = 'image' AND deleted_at IS NULL"
            " ORDER BY id");
        if (images.empty()) return;
        const auto& image = images[static_cast<std::size_t>(pick(static_cast<int>(images.size())))];
        std::string text = pick(4) == 0 ? " \n\t " : "识别 " + serial() + "\n  第二行   文字 ";
        std::string title = ocr_title(text);
        begin({"save_ocr", now(), image[1], text_digest(title.empty() ? image[2] : title),
               recognised_digest(text, current_ocr_engine_version)});
        done(save_ocr(store_, image[0], {current_ocr_engine_version, text, "zh-Hans", clock_.now_ms()}),
             "save_ocr");
    }

    // A plain text (no formats) saved anew, restored or undone. The new fingerprint is worked out
    // beforehand ("-" when an undo will be refused), with the recent-capture time it will show.
    void edit() {
        QueryRows plain = rows(
            "SELECT id, fingerprint, text FROM items i WHERE deleted_at IS NULL AND kind <> 'image'"
            " AND text NOT LIKE 'scratch:%'"
            " AND NOT EXISTS (SELECT 1 FROM item_formats f WHERE f.item_id = i.id) ORDER BY id");
        if (plain.empty()) return;
        const auto& item = plain[static_cast<std::size_t>(pick(static_cast<int>(plain.size())))];
        const char* actions[] = {"save", "restore", "undo"};
        std::string action = actions[pick(3)];
        std::optional<std::string> text;
        std::optional<std::string> new_text;
        if (action == "save") {
            text = new_text = "编辑后的文本 " + serial();
        } else if (action == "restore") {
            QueryRows original =
                rows("SELECT original_text FROM item_edits WHERE item_id = " + sql_quoted(item[0]));
            new_text = original.empty() ? item[2] : original[0][0];
        } else {
            QueryRows undo = rows("SELECT undo_text FROM item_edits WHERE item_id = " + sql_quoted(item[0]) +
                                  " AND undo_until > " + now());
            if (!undo.empty()) new_text = undo[0][0];
        }
        std::string fingerprint = new_text ? text_fingerprint(*new_text) : "-";
        QueryRows seen =
            rows("SELECT last_seen FROM capture_recent WHERE owner = " + sql_quoted(workload_owner) +
                 " AND fingerprint = " + sql_quoted(fingerprint));
        // The edit state it will leave.
        QueryRows state =
            rows("SELECT original_text, edited_at FROM item_edits WHERE item_id = " + sql_quoted(item[0]));
        const std::string unedited = state.empty() ? item[2] : state[0][0];
        std::optional<std::int64_t> was_edited;
        if (!state.empty() && state[0][1] != "<null>") was_edited = to_number(state[0][1]);
        std::optional<std::int64_t> edited_at;
        if (new_text && *new_text != unedited) edited_at = clock_.now_ms();
        std::optional<std::int64_t> undo_until;
        if (action != "undo") undo_until = clock_.now_ms() + edit_undo_window_ms;
        begin({"edit", now(), item[1], fingerprint, new_text ? text_digest(*new_text) : "-",
               seen.empty() ? "-" : seen[0][0],
               edit_digest(unedited, edited_at, std::string_view(item[2]), was_edited, undo_until)});
        done(as_status(edit_item_text(store_, item[0], item[2], text, action)), "edit_item_text");
    }

    // An item deleted long before the undo window, with formats and recognised text, for the
    // purge to remove.
    void plant_scratch_tombstone() {
        std::string text = "scratch:" + serial();
        std::string id = sql_quoted(text);
        std::string at = std::to_string(clock_.now_ms() - 20'000);
        std::string sql =
            "BEGIN;"
            "INSERT INTO items (id, text, kind, source, source_id, device, captured_at, created_at, favorite,"
            " fingerprint, deleted_at) VALUES (" +
            id + ", " + id + ", 'text', 's', 's', 'desk', " + at + ", " + at + ", 0, '" +
            text_fingerprint(text) + "', " + at +
            ");"
            "INSERT INTO item_formats (item_id, name, data) VALUES (" +
            id +
            ", 'HTML Format', zeroblob(300));"
            "INSERT INTO item_ocr (item_id, text, language, recognized_at) VALUES (" +
            id + ", 'ocr " + text +
            "', 'zh-Hans', 1);"
            "COMMIT;";
        begin({"scratch", now()});
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            die(std::string("scratch insert failed: ") + (message ? message : "?"));
        }
        done({}, "scratch insert");
    }

    // Runs `op` on a copy of the file as it stands (the disk holds every commit so far, also in
    // power-loss mode, since each commit syncs), and answers the digest of the copy afterwards.
    std::string foreseen(const std::function<Status(HistoryStore&)>& op) {
        const fs::path copy = db_path_.string() + ".dry";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
        for (const char* suffix : {"", "-wal"}) {
            fs::path from = db_path_.string() + suffix;
            if (fs::exists(from)) fs::copy_file(from, copy.string() + suffix);
        }
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            die("dry run open");
        HistoryStore dry(raw);
        exec_sql(dry, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
        exec_sql(dry, "PRAGMA foreign_keys = ON");
        // A refusal leaves the copy as it was, as it leaves the file.
        (void)op(dry);
        return file_digest(dry);
    }

    void sync_operation(const std::string& name, const std::function<Status(HistoryStore&)>& op) {
        const std::string before = file_digest(store_);
        const std::string after = foreseen(op);
        begin({name, now(), before, after});
        done(op(store_), name.c_str());
    }

    std::vector<std::string> group_ids() {
        std::vector<std::string> ids;
        for (const auto& row : rows("SELECT id FROM groups ORDER BY id")) ids.push_back(row[0]);
        return ids;
    }

    // An earlier or later origin of a live item's content, from one of two phones.
    void record_origin() {
        QueryRows live = rows(
            "SELECT fingerprint, created_at FROM items WHERE deleted_at IS NULL AND text NOT LIKE"
            " 'scratch:%' ORDER BY id");
        if (live.empty()) return;
        const auto& row = live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))];
        CaptureOrigin origin{
            1,        row[0], to_number(row[1]) + pick(3) - 1, pick(2) ? "phone-a" : "phone-b", "手机",
            "备忘录", "notes"};
        sync_operation("sync_origin",
                       [=](HistoryStore& s) { return record_capture_origin(s, workload_owner, origin); });
    }

    // A revision of the group list (one group renamed, one dropped, one added) or of one item's
    // record, made elsewhere or confirming a change queued here, applied or only recorded.
    void receive_revision() {
        SharedPayload payload;
        if (pick(4) == 0) {
            SharedGroups snapshot;
            for (const auto& row : rows("SELECT id, name, created_at FROM groups ORDER BY created_at, id"))
                snapshot.groups.push_back(Group{row[0], row[1], to_number(row[2])});
            if (!snapshot.groups.empty() && pick(2)) {
                snapshot.groups.erase(snapshot.groups.begin() +
                                      pick(static_cast<int>(snapshot.groups.size())));
            }
            if (!snapshot.groups.empty() && pick(2)) snapshot.groups.front().name = "收" + serial();
            if (pick(2))
                snapshot.groups.push_back(Group{"group-" + new_uuid_v4(), "新" + serial(), clock_.now_ms()});
            payload = snapshot;
        } else {
            QueryRows items =
                rows("SELECT fingerprint FROM items WHERE text NOT LIKE 'scratch:%' ORDER BY id");
            SharedRecord record;
            record.fingerprint =
                items.empty() || pick(5) == 0
                    ? text_fingerprint("别处的文本 " + std::to_string(pick(5)))
                    : items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))][0];
            record.favorite = pick(2) == 0;
            for (const std::string& id : group_ids()) {
                if (pick(3) == 0) record.group_ids.push_back(id);
            }
            if (pick(6) == 0) record.group_ids.push_back("group-00000000-0000-4000-8000-00000000dead");
            record.deleted = pick(6) == 0;
            record.reason = record.deleted ? "explicit" : "";
            payload = record;
        }
        const std::string entity = shared_entity_key(payload);
        QueryRows queued = rows("SELECT id FROM shared_outbox WHERE owner = " + sql_quoted(workload_owner) +
                                " AND entity = " + sql_quoted(entity) + " ORDER BY rowid");
        std::string operation = "elsewhere-" + serial();
        if (!queued.empty() && pick(3) == 0)
            operation = queued[static_cast<std::size_t>(pick(static_cast<int>(queued.size())))][0];
        const std::int64_t revision = 1 + pick(8);
        const std::optional<std::string> cursor =
            pick(2) ? std::optional(std::to_string(100 + serial_)) : std::nullopt;
        const bool apply = pick(5) != 0;
        std::optional<std::string> event;
        if (pick(2)) event = R"({"id":"bf-)" + serial() + R"("})";
        sync_operation("sync_revision", [=](HistoryStore& s) {
            std::optional<std::string_view> cursor_view, event_view;
            if (cursor) cursor_view = *cursor;
            if (event) event_view = *event;
            return apply_shared_revision(s, workload_owner, payload, revision, operation, cursor_view, apply,
                                         event_view);
        });
    }

    // Seeding and adoption happen once per account; the markers that say so are removed first, so
    // that they do their work again.
    void seed() {
        exec_sql(store_,
                 ("DELETE FROM sync_state WHERE key = 'metadata-seeded:" + std::string(workload_owner) + "'")
                     .c_str());
        sync_operation("sync_seed", [](HistoryStore& s) { return seed_shared_metadata(s, workload_owner); });
    }
    void adopt() {
        exec_sql(store_,
                 ("DELETE FROM sync_state WHERE key = 'metadata-ready:" + std::string(workload_owner) + "'")
                     .c_str());
        sync_operation("sync_adopt",
                       [](HistoryStore& s) { return adopt_shared_metadata(s, workload_owner); });
    }

    void sync_step() {
        int roll = pick(20);
        if (roll < 10) {
            receive_revision();
        } else if (roll < 14) {
            record_origin();
        } else if (roll < 17) {
            sync_operation("sync_backfill", [](HistoryStore& s) {
                return as_status(pending_backfill_events(s, workload_owner));
            });
        } else if (roll < 18) {
            seed();
        } else {
            adopt();
        }
    }

    void step() {
        // One step in ten is one of sync's.
        if (pick(10) == 0) return sync_step();
        // One step in five changes groups, recognised text or an edit.
        if (pick(5) == 0) {
            int roll = pick(20);
            if (roll < 4) {
                create_group();
            } else if (roll < 6) {
                rename_group();
            } else if (roll < 9) {
                delete_group();
            } else if (roll < 13) {
                set_groups();
            } else if (roll < 16) {
                recognise();
            } else {
                edit();
            }
            return;
        }
        int roll = pick(100);
        if (roll < 40) {
            // Mostly texts seen before (the row is refreshed or revived), some never seen.
            std::string text = pick(4) ? pool_text(pick(80)) : "新的文本 " + serial();
            auto item = new_text_item(std::move(text), "记事本", "notepad.exe", "desk");
            if (pick(2)) item.formats = {{"HTML Format", to_bytes("<p>copied</p>")}};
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
            capture_remote();
        } else if (roll < 63) {
            if (auto target = random_live_item()) {
                bool favorite = pick(2) == 0;
                begin({"favorite", now(), target->second, favorite ? "1" : "0"});
                done(update_favorite(store_, target->first, favorite), "update_favorite");
            }
        } else if (roll < 73) {
            if (auto target = random_live_item()) {
                begin({"delete", now(), target->second});
                Status st = soft_delete_item(store_, target->first);
                done(st, "soft_delete_item");
                if (st) last_deleted_ = target;
            }
        } else if (roll < 79) {
            if (last_deleted_) {
                begin({"restore", now(), last_deleted_->second});
                done(restore_deleted_item(store_, last_deleted_->first), "restore_deleted_item");
            }
            last_deleted_.reset();
        } else if (roll < 82) {
            begin({"clear", now()});
            auto cleared = mark_history_cleared(store_);
            done(as_status(cleared), "mark_history_cleared");
            last_clear_ = *cleared;
        } else if (roll < 86) {
            if (last_clear_) {
                // The items that still carry the clear's time stamp are the ones that come back.
                std::string ids;
                for (const auto& id : last_clear_->ids) ids += (ids.empty() ? "" : ", ") + sql_quoted(id);
                std::string back;
                for (const auto& row :
                     rows("SELECT fingerprint FROM items WHERE deleted_at = " +
                          std::to_string(last_clear_->deleted_at) + " AND id IN (" + ids + ")")) {
                    back += (back.empty() ? "" : ",") + row[0];
                }
                begin({"restore_cleared", now(), back});
                done(as_status(restore_cleared_items(store_, last_clear_->ids, last_clear_->deleted_at)),
                     "restore_cleared_items");
            }
            last_clear_.reset();
        } else if (roll < 93) {
            begin({"purge", now()});
            done(as_status(purge_expired(store_)), "purge_expired");
        } else {
            plant_scratch_tombstone();
        }
    }
};

// Logs the opening like any operation, writes one byte to `ready` once the store is open, then
// works until killed. `expected` is the parent's view of the items, inherited through fork.
[[noreturn]] void child_main(const fs::path& db, const fs::path& log, int ready, std::int64_t start,
                             std::int64_t until, std::uint64_t seed, int round, bool power_loss,
                             const ItemStates& expected, const GroupStates& expected_groups, pid_t parent) {
    ManualClock clock(start);
    set_clock_source(&clock);
    std::string path = db.string();
    if (power_loss) {
        set_power_loss_mode(true);
        set_real_syncs(false);  // nothing real is lost; the VFS drops what was not synced
        path = fault_vfs_uri(db);
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) _exit(child_failed);
    std::string opening = "B\topen\t" + std::to_string(start) + "\n";
    if (write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size()))
        _exit(child_failed);
    auto store = open_store(path, DatabaseKey(test_key));
    if (!store) {
        std::fprintf(stderr, "crash workload: open_store failed: %s\n", store.error().message.c_str());
        _exit(child_failed);
    }
    std::mt19937_64 rng(seed);
    // The opening's purge is an operation of its own: what it changed is logged too.
    auto states = read_item_states(store->connection(), workload_owner);
    auto groups = read_group_states(store->connection());
    if (!states || !groups) _exit(child_failed);
    std::string line = "D\t1";
    for (const auto& change : state_changes(expected, *states)) line += "\t" + encode_change(change);
    for (const auto& change : group_changes(expected_groups, *groups))
        line += "\t" + encode_group_change(change);
    line += "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(child_failed);
    if (write(ready, "r", 1) != 1) _exit(child_failed);
    close(ready);
    Workload(*store, db, rng, clock, until, fd, round, std::move(*states), std::move(*groups))
        .run_forever(parent);
}

// --- What the log says (parent side) -----------------------------------------------------------

// One operation the child began: its fields as logged ("capture", now, ...).
struct Begun {
    std::vector<std::string> fields;
    const std::string& op() const { return fields.at(0); }
    std::int64_t now() const { return to_number(fields.at(1)); }
    const std::string& arg(std::size_t i) const { return fields.at(2 + i); }
};

struct RemoteEvent {
    std::string event;
    std::int64_t cursor = 0;
    std::string fingerprint;
    std::int64_t captured_at = 0;
    bool unique = false;  // content never seen before: the item exists exactly when the marker does
    bool done = false;
};

// What every kill so far has left to check.
struct Expectations {
    ItemStates items;
    GroupStates groups;
    std::vector<std::string> uploads;  // item ids of reported local captures that queued an upload
    std::vector<RemoteEvent> events;
    std::uint64_t reported = 0;
};

// Whole lines only: a line the kill cut short never reached the parent.
std::vector<std::string> read_lines(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = split(text, '\n');
    lines.pop_back();  // after the last line feed: empty, or a cut line
    return lines;
}

std::uint64_t done_lines(const fs::path& log) {
    std::uint64_t n = 0;
    for (const auto& line : read_lines(log)) n += line.starts_with("D\t");
    return n;
}

// Folds the round's log into `want`; the operation the kill cut off, if any.
std::optional<Begun> fold_log(const fs::path& log, Expectations& want) {
    std::optional<Begun> pending;
    for (const std::string& line : read_lines(log)) {
        auto fields = split(line, '\t');
        if (fields[0] == "B") {
            pending = Begun{std::vector<std::string>(fields.begin() + 1, fields.end())};
            if (pending->op() == "remote") {
                want.events.push_back({pending->arg(1), to_number(pending->arg(2)), pending->arg(0),
                                       to_number(pending->arg(3)), pending->arg(4) == "1"});
            }
            continue;
        }
        EXPECT_TRUE(fields[0] == "D" && pending) << "log out of order: " << line;
        if (!pending) continue;
        std::vector<StateChange> changes;
        std::vector<GroupChange> group_changes;
        for (std::size_t i = 2; i < fields.size(); ++i) {
            if (fields[i].starts_with("group|")) {
                auto change = decode_group_change(fields[i]);
                EXPECT_TRUE(change) << "unreadable change: " << fields[i];
                if (change) group_changes.push_back(*change);
                continue;
            }
            auto change = decode_change(fields[i]);
            EXPECT_TRUE(change) << "unreadable change: " << fields[i];
            if (change) changes.push_back(*change);
        }
        apply_changes(want.items, changes);
        apply_group_changes(want.groups, group_changes);
        if (fields[1] == "1") {
            ++want.reported;
            if (pending->op() == "capture" && pending->arg(4) == "1") want.uploads.push_back(pending->arg(1));
            if (pending->op() == "remote") want.events.back().done = true;
        }
        pending.reset();
    }
    return pending;
}

// --- The checks (parent side) ------------------------------------------------------------------

// When the parent kills: while the child is still opening the store (schema script and purge),
// 0-30 ms into the workload, or right after the child reported some operations.
enum class KillMoment { while_opening, into_workload, after_operations };

void expect_rows(sqlite3* db, const std::string& sql, const QueryRows& want, const char* what) {
    auto rows = query_rows(db, sql);
    ASSERT_TRUE(rows) << what << ": " << rows.error().message;
    std::string shown;
    for (std::size_t i = 0; i < rows->size() && i < 10; ++i) {
        for (const auto& v : (*rows)[i]) shown += v + " ";
        shown += "\n";
    }
    EXPECT_EQ(*rows, want) << what << ":\n" << shown;
}

// What the file holds besides the items' states: the ids of the items and of the queued uploads'
// items, and the sync bookkeeping rows.
struct Bookkeeping {
    std::set<std::string> items;
    std::set<std::string> uploads;
    std::map<std::string, std::string> sync_state;
    std::set<std::string> spared;  // fingerprints of the items the age purge spares
};

Result<Bookkeeping> read_bookkeeping(sqlite3* db) {
    Bookkeeping b;
    QUORVEL_TRY_ASSIGN(QueryRows items, query_rows(db, "SELECT id FROM items"));
    for (auto& row : items) b.items.insert(std::move(row[0]));
    QUORVEL_TRY_ASSIGN(QueryRows uploads,
                       query_rows(db, "SELECT json_extract(payload, '$.item.id') FROM sync_outbox"));
    for (auto& row : uploads) b.uploads.insert(std::move(row[0]));
    QUORVEL_TRY_ASSIGN(QueryRows state, query_rows(db, "SELECT key, value FROM sync_state"));
    for (auto& row : state) b.sync_state.emplace(std::move(row[0]), std::move(row[1]));
    QUORVEL_TRY_ASSIGN(QueryRows spared,
                       query_rows(db,
                                  "SELECT i.fingerprint FROM purge_exempt_items e JOIN items i"
                                  " ON i.id = e.item_id"));
    for (auto& row : spared) b.spared.insert(std::move(row[0]));
    return b;
}

std::string event_key(const std::string& event) {
    return std::string("event:") + workload_owner + ":" + event;
}

std::string describe(const std::optional<ItemState>& state) {
    return state ? encode_change({"", *state}).substr(1) : "absent";
}

std::optional<ItemState> state_in(const ItemStates& states, const std::string& fingerprint) {
    auto it = states.find(fingerprint);
    if (it == states.end()) return std::nullopt;
    return it->second;
}

// A comma-separated list as a set, and back.
std::set<std::string> id_set(const std::string& list) {
    std::set<std::string> ids;
    if (!list.empty()) {
        for (auto& id : split(list, ',')) ids.insert(std::move(id));
    }
    return ids;
}
std::string id_list(const std::set<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
    return list;
}

// The state with its group links changed.
ItemState with_groups(ItemState state, const std::set<std::string>& ids) {
    state.groups = id_list(ids);
    state.grouped = !ids.empty();
    return state;
}

// The group the cut-off creation made, if it got through: the one it named.
std::optional<std::string> created_group(const GroupStates& want, const GroupStates& got, const Begun& cut) {
    for (const auto& [id, name] : got) {
        if (!want.contains(id) && name == cut.arg(0)) return id;
    }
    return std::nullopt;
}

// The groups must be as the reported operations left them, but for the one change a cut-off group
// operation makes.
void expect_groups(const GroupStates& want, const GroupStates& got, const std::optional<Begun>& cut) {
    auto changes = group_changes(want, got);
    if (changes.empty()) return;
    bool fits = false;
    if (cut && changes.size() == 1) {
        const auto& [id, name] = changes[0];
        const std::string& op = cut->op();
        if (op == "group_create") fits = !want.contains(id) && name == cut->arg(0);
        if (op == "group_rename") fits = id == cut->arg(0) && name == cut->arg(1);
        if (op == "group_remove") fits = id == cut->arg(0) && !name;
    }
    if (!fits) {
        std::string text;
        for (const auto& change : changes) text += "  " + encode_group_change(change) + "\n";
        ADD_FAILURE() << "groups differ from what the reported operations left"
                      << (cut ? " and " + cut->op() + " could make" : "") << ":\n"
                      << text;
    }
}

// The items the cut-off operation may have changed must show all of its effect or none of it;
// every other item must be exactly as expected.
void expect_items(const Bookkeeping& file, const ItemStates& want, const ItemStates& got,
                  const GroupStates& want_groups, const GroupStates& got_groups,
                  const std::optional<Begun>& cut) {
    std::set<std::string> changed;
    for (const auto& [fingerprint, state] : state_changes(want, got)) changed.insert(fingerprint);
    auto report = [&](const std::string& why) {
        std::size_t shown = 0;
        std::string text = why + "\n";
        for (const auto& f : changed) {
            if (shown++ == 5) break;
            text += "  " + f + ": expected " + describe(state_in(want, f)) + ", found " +
                    describe(state_in(got, f)) + "\n";
        }
        ADD_FAILURE() << text;
    };
    // All or nothing of an operation that turns a set of items to one liveness.
    auto all_or_none = [&](const std::set<std::string>& touched, bool live) {
        if (changed.empty()) return;
        if (changed != touched) return report(cut->op() + " cut off: it changed some of its items, not all");
        for (const auto& f : touched) {
            ItemState after = want.at(f);
            after.live = live;
            if (got.at(f) != after) return report(cut->op() + " cut off: more than the liveness changed");
        }
    };
    // Only `fingerprint` may have changed, and then into `after`.
    auto only = [&](const std::string& fingerprint, const std::optional<ItemState>& after) {
        if (changed.empty()) return;
        if (changed != std::set<std::string>{fingerprint} || state_in(got, fingerprint) != after) {
            report(cut->op() + " cut off: a change it does not make");
        }
    };

    if (!cut || cut->op() == "scratch") {
        if (!changed.empty()) report("items differ from what the reported operations left");
        return;
    }
    const std::string& op = cut->op();
    if (op == "open" || op == "purge" || op == "clear") {
        std::set<std::string> touched;
        for (const auto& [f, s] : want) {
            bool unkept = s.live && !s.favorite && !s.grouped;
            bool expires = s.captured_at < cut->now() - 30 * day_ms && !file.spared.contains(f);
            if (unkept && (op == "clear" || expires)) touched.insert(f);
        }
        all_or_none(touched, false);
    } else if (op == "restore_cleared") {
        std::set<std::string> touched;
        if (!cut->arg(0).empty()) {
            for (const auto& f : split(cut->arg(0), ',')) touched.insert(f);
        }
        all_or_none(touched, true);
    } else if (op == "favorite" || op == "delete" || op == "restore") {
        std::optional<ItemState> after = state_in(want, cut->arg(0));
        if (after && op == "favorite") after->favorite = cut->arg(1) == "1";
        if (after && op != "favorite") after->live = op == "restore";
        only(cut->arg(0), after);
    } else if (op == "capture") {
        const std::string& fingerprint = cut->arg(0);
        auto found = state_in(got, fingerprint);
        bool happened = found && found->formats == cut->arg(3);
        if (happened) {
            ItemState after = state_in(want, fingerprint).value_or(ItemState{});
            after.live = true;
            after.captured_at = want.contains(fingerprint)
                                    ? std::max(after.captured_at, to_number(cut->arg(2)))
                                    : to_number(cut->arg(2));
            after.last_seen = cut->now();
            after.formats = cut->arg(3);
            if (!want.contains(fingerprint)) after.text = cut->arg(5);
            if (changed != std::set<std::string>{fingerprint} || *found != after) {
                report("capture cut off: its formats are there, yet not all of the rest");
            }
        } else if (!changed.empty()) {
            report("capture cut off: part of it is there without its formats");
        }
        if (cut->arg(4) == "1" && file.uploads.contains(cut->arg(1)) != happened) {
            ADD_FAILURE() << "capture cut off: its upload "
                          << (happened ? "is missing" : "is there without the capture");
        }
    } else if (op == "remote") {
        bool happened = file.sync_state.contains(event_key(cut->arg(1)));
        if (!happened) {
            if (!changed.empty()) report("remote capture cut off: a change without its event marker");
        } else if (cut->arg(4) == "1") {
            ItemState after{.live = true,
                            .captured_at = to_number(cut->arg(3)),
                            .last_seen = cut->now(),
                            .text = cut->arg(5)};
            only(cut->arg(0), after);
            if (changed.empty()) report("remote capture cut off: its event marker without its item");
        } else {
            only(cut->arg(0), state_in(got, cut->arg(0)));
        }
    } else if (op == "group_create" || op == "group_remove") {
        // Every member gains (or loses) the group, or none does; tombstones among them too.
        std::optional<std::string> group;
        std::set<std::string> touched;
        if (op == "group_create") {
            group = created_group(want_groups, got_groups, *cut);
            touched = id_set(cut->arg(1));
        } else if (want_groups.contains(cut->arg(0)) && !got_groups.contains(cut->arg(0))) {
            group = cut->arg(0);
            for (const auto& [f, s] : want) {
                if (id_set(s.groups).contains(*group)) touched.insert(f);
            }
        }
        if (!group) {
            if (!changed.empty()) report(op + " cut off: items changed, the groups did not");
            return;
        }
        if (changed != touched) return report(op + " cut off: it changed some of its items, not all");
        for (const auto& f : touched) {
            auto ids = id_set(want.at(f).groups);
            if (op == "group_create") {
                ids.insert(*group);
            } else {
                ids.erase(*group);
            }
            if (got.at(f) != with_groups(want.at(f), ids))
                return report(op + " cut off: more than the links changed");
        }
    } else if (op == "group_rename") {
        if (!changed.empty()) report("group_rename cut off: items changed");
    } else if (op == "set_groups") {
        std::optional<ItemState> after = state_in(want, cut->arg(0));
        if (after) after = with_groups(*after, id_set(cut->arg(1)));
        only(cut->arg(0), after);
    } else if (op == "save_ocr") {
        std::optional<ItemState> after = state_in(want, cut->arg(0));
        if (after) {
            after->text = cut->arg(1);
            after->recognised = cut->arg(2);
        }
        only(cut->arg(0), after);
    } else if (op == "edit") {
        const std::string& from = cut->arg(0);
        const std::string& to = cut->arg(1);
        // The item with its new text and edit state, under its new fingerprint with the
        // recent-capture time of that content.
        std::optional<ItemState> after = state_in(want, from);
        if (after) {
            after->text = cut->arg(2);
            after->last_seen = cut->arg(3) == "-" ? std::nullopt : std::optional(to_number(cut->arg(3)));
            after->edits = cut->arg(4);
        }
        if (to == "-") {
            if (!changed.empty()) report("edit cut off: a change it does not make");
        } else if (to == from) {
            only(from, after);
        } else if (!changed.empty() && (changed != std::set<std::string>{from, to} || state_in(got, from) ||
                                        state_in(got, to) != after)) {
            report("edit cut off: the item did not move to its new text whole");
        }
    } else {
        ADD_FAILURE() << "unknown operation in the log: " << op;
    }
}

// A received event's marker, cursor and (for new content) item go together. The item is looked for
// by its id ("cloud-" + event), which an edit of its text keeps.
void expect_events(const Bookkeeping& file, const std::vector<RemoteEvent>& events) {
    auto cursor_row = file.sync_state.find(std::string("cursor:") + workload_owner);
    std::int64_t cursor = cursor_row == file.sync_state.end() ? INT64_MIN : to_number(cursor_row->second);
    int wrong = 0;
    for (const RemoteEvent& e : events) {
        auto marker = file.sync_state.find(event_key(e.event));
        bool marked = marker != file.sync_state.end();
        std::string why;
        if (e.done && !marked) why = "the event marker of a reported remote capture is gone";
        if (marked && cursor < e.cursor) why = "the cursor lags behind a recorded event";
        if (marked && e.unique && marker->second != event_marker(e.captured_at, "phone"))
            why = "wrong marker";
        if (e.unique && marked != file.items.contains("cloud-" + e.event))
            why = "event marker and item disagree";
        if (!why.empty() && wrong++ < 5) ADD_FAILURE() << why << ": event " << e.event;
    }
}

// Every check on the file after a kill, through a plain keyed connection first (so that nothing
// of the store's own opening hides what the kill left), then through the store, which must open.
// `want` then holds the items and groups as the store's opening left them, for the next round.
void check_after_kill(const fs::path& db_path, Expectations& want, const std::optional<Begun>& cut) {
    {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        HistoryStore plain(raw);
        exec_sql(plain, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
        expect_rows(raw, "PRAGMA integrity_check", {{"ok"}}, "integrity_check");
        expect_rows(raw, "PRAGMA foreign_key_check", {}, "foreign_key_check");
        expect_rows(raw, "PRAGMA cipher_integrity_check", {}, "cipher_integrity_check");
        expect_rows(raw, "INSERT INTO items_fts(items_fts) VALUES('integrity-check')", {},
                    "items_fts integrity");
        expect_rows(raw, "INSERT INTO ocr_fts(ocr_fts) VALUES('integrity-check')", {}, "ocr_fts integrity");
        // Each index against what it is made from.
        expect_rows(raw, "INSERT INTO items_fts(items_fts, rank) VALUES('integrity-check', 1)", {},
                    "items_fts content");
        expect_rows(raw, "INSERT INTO ocr_fts(ocr_fts, rank) VALUES('integrity-check', 1)", {},
                    "ocr_fts content");
        expect_rows(raw, "SELECT fingerprint, COUNT(*) FROM items GROUP BY fingerprint HAVING COUNT(*) > 1",
                    {}, "duplicate fingerprints");
        auto got = read_item_states(raw, workload_owner);
        auto groups = read_group_states(raw);
        auto file = read_bookkeeping(raw);
        EXPECT_TRUE(got) << got.error().message;
        EXPECT_TRUE(groups) << groups.error().message;
        EXPECT_TRUE(file) << file.error().message;
        // A cut-off operation of sync left the whole file as it was or as it foresaw.
        std::optional<Begun> judged = cut;
        bool whole = false;
        if (cut && cut->op().starts_with("sync_")) {
            const std::string found = file_digest(plain);
            whole = found == cut->arg(1);
            EXPECT_TRUE(whole || found == cut->arg(0))
                << cut->op() << " cut off: the file is neither as before nor as after it";
            judged.reset();
        }
        if (got && groups && file && !whole) {
            expect_groups(want.groups, *groups, judged);
            expect_items(*file, want.items, *got, want.groups, *groups, judged);
        }
        if (got && groups && file) {
            expect_events(*file, want.events);
            int lost = 0;
            for (const auto& id : want.uploads) {
                if (!file->uploads.contains(id) && lost++ < 5) {
                    ADD_FAILURE() << "the upload of a reported capture is gone: " << id;
                }
            }
        }
    }
    auto store = open_store(db_path, DatabaseKey(test_key));
    EXPECT_TRUE(store) << "open after the kill: " << store.error().message;
    if (!store) return;
    // SQLCipher's page check once more, on the main file with the WAL folded into it.
    expect_rows(store->connection(), "PRAGMA wal_checkpoint(TRUNCATE)", {{"0", "0", "0"}}, "wal_checkpoint");
    expect_rows(store->connection(), "PRAGMA cipher_integrity_check", {},
                "cipher_integrity_check after checkpoint");
    auto opened = read_item_states(store->connection(), workload_owner);
    auto opened_groups = read_group_states(store->connection());
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened_groups) << opened_groups.error().message;
    if (opened) want.items = std::move(*opened);
    if (opened_groups) want.groups = std::move(*opened_groups);
}

// Turns the file's full-text indexes and sync queues back into their previous form, so that the
// next opening migrates them (and a kill may cut that migration off).
void restore_previous_index_form(const fs::path& db_path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    HistoryStore plain(raw);
    exec_sql(plain, ("PRAGMA key = \"x'" + key_to_hex(DatabaseKey(test_key)) + "'\"").c_str());
    exec_sql(plain, "PRAGMA foreign_keys = ON");
    install_previous_index_form(plain);
    install_previous_queue_form(plain);
}

// Every this many rounds the file starts again from the previous form of the indexes.
constexpr std::uint64_t previous_index_every = 4;

TEST(Crash, KilledOrPoweredOffWorkloadKeepsEveryReportedChange) {
    const std::uint64_t kills = env_number("QUORVEL_CRASH_KILLS", QUORVEL_CRASH_KILLS);
    const std::uint64_t seed = env_number("QUORVEL_CRASH_SEED", std::random_device{}());
    std::printf("[ crash    ] %llu kills, QUORVEL_CRASH_SEED=%llu\n", static_cast<unsigned long long>(kills),
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    ASSERT_TRUE(register_fault_vfs());

    ScopedManualClock clock(run_start);
    TempDir dir;
    const fs::path db_path = dir / "history.sqlite3";
    Expectations want;
    {
        HistoryStore store = open_test_store(db_path);
        // The account takes part in shared metadata, so favourites, deletions and expiry queue.
        set_sync_state_row(store, "active_owner", workload_owner);
        set_sync_state_row(store, std::string("metadata-ready:") + workload_owner, "1");
        insert_group(store, workload_group, "工作");
        insert_item(store, {.id = "seed-grouped", .text = "分组里的文本", .captured_at = run_start - 5'000});
        link_group(store, "seed-grouped", workload_group);
        insert_item(
            store,
            {.id = "seed-image", .text = "图片 · 1 × 1", .kind = "image", .captured_at = run_start - 4'000});
        insert_asset(store, "seed-image", 1, 1, as_bytes("png"), as_bytes("thumbnail"));
        insert_ocr(store, "seed-image", "图片里识别出的字");
        // Plain texts that can be edited from the start (captures carry formats).
        for (int n = 1; n <= 3; ++n) {
            insert_item(store, {.id = "seed-plain-" + std::to_string(n),
                                .text = "可以编辑的文本 " + std::to_string(n),
                                .captured_at = run_start - 3'000});
        }
        auto items = read_item_states(store.connection(), workload_owner);
        ASSERT_TRUE(items) << items.error().message;
        want.items = *items;
        auto groups = read_group_states(store.connection());
        ASSERT_TRUE(groups) << groups.error().message;
        want.groups = *groups;
    }
    // The history starts in the previous form of the full-text indexes: the first opening migrates.
    restore_previous_index_form(db_path);

    std::mt19937_64 rng(seed);
    const std::int64_t window = run_span_ms / static_cast<std::int64_t>(kills ? kills : 1);
    std::uint64_t kills_at[3] = {};
    std::uint64_t power_losses = 0;
    std::uint64_t cut_off = 0;
    std::map<std::string, int> cut_ops;
    const pid_t parent = getpid();

    for (std::uint64_t round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", QUORVEL_CRASH_SEED=" + std::to_string(seed));
        const std::int64_t start = run_start + static_cast<std::int64_t>(round) * window;
        const std::int64_t until = std::min(start + window, run_start + run_span_ms);
        const fs::path log = dir / ("round-" + std::to_string(round) + ".log");
        const std::uint64_t roll = rng() % 10;
        const KillMoment moment = roll < 2   ? KillMoment::while_opening
                                  : roll < 6 ? KillMoment::into_workload
                                             : KillMoment::after_operations;
        const auto sleep = std::chrono::microseconds(rng() % 30'001);
        const std::uint64_t wanted_lines = 2 + rng() % 8;
        const bool power_loss = rng() % 2 == 0;
        const std::uint64_t child_seed = rng();
        ++kills_at[static_cast<int>(moment)];
        power_losses += power_loss;

        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        std::fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0) << "fork";
        if (child == 0) {
            close(ready[0]);
            child_main(db_path, log, ready[1], start, until, child_seed, static_cast<int>(round), power_loss,
                       want.items, want.groups, parent);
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
        if (!exited && moment == KillMoment::after_operations) {
            while (done_lines(log) < wanted_lines && std::chrono::steady_clock::now() < give_up) {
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

        std::optional<Begun> cut = fold_log(log, want);
        cut_off += cut.has_value();
        if (cut) ++cut_ops[cut->op()];
        clock->set(until);
        check_after_kill(db_path, want, cut);
        if (HasFailure()) break;
        if ((round + 1) % previous_index_every == 0) restore_previous_index_form(db_path);
    }
    std::printf(
        "[ crash    ] %llu kills (%llu with power loss; %llu while opening, %llu 0-30 ms into the workload,"
        " %llu right after reported operations; %llu cut an operation off); %llu operations reported,"
        " %zu uploads, %zu remote events; %zu items at the end\n",
        static_cast<unsigned long long>(kills), static_cast<unsigned long long>(power_losses),
        static_cast<unsigned long long>(kills_at[0]), static_cast<unsigned long long>(kills_at[1]),
        static_cast<unsigned long long>(kills_at[2]), static_cast<unsigned long long>(cut_off),
        static_cast<unsigned long long>(want.reported), want.uploads.size(), want.events.size(),
        want.items.size());
    std::string cuts;
    for (const auto& [op, n] : cut_ops) cuts += " " + op + "=" + std::to_string(n);
    std::printf("[ crash    ] operations cut off:%s; %zu groups at the end\n", cuts.c_str(),
                want.groups.size());
    RecordProperty("kills", static_cast<int>(kills));
    EXPECT_GT(want.reported, 0u) << "the workload never got an operation through";
}

}  // namespace
}  // namespace quorvel
