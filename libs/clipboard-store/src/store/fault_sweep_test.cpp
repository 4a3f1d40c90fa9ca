// Every store operation that writes is all or nothing when the disk fails under it. Each one is
// swept over every write and sync it makes (and over a spread of its reads), the failure injected
// below SQLite by the fault VFS. A failed operation must leave the database logically as it was,
// both for another connection right away and in the files as a crash at that moment would leave
// them; once the disk is well again the same connection must run it to the end. An operation that
// gets through in spite of the fault must leave exactly what a run without faults leaves. Two
// behaviours of the engine below the store are admitted, each behind a named constant below.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fault_vfs.hpp"
#include "previous_index.hpp"
#include "previous_queue_form.hpp"
#include "quorvel/model/item.hpp"
#include "quorvel/model/shared_payload.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/capture_origins.hpp"
#include "quorvel/store/groups.hpp"
#include "quorvel/store/history_store.hpp"
#include "quorvel/store/metadata_joining.hpp"
#include "quorvel/store/migration.hpp"
#include "quorvel/store/ocr_queue.hpp"
#include "quorvel/store/retention.hpp"
#include "quorvel/store/shared_receiving.hpp"
#include "quorvel/store/text_edits.hpp"
#include "quorvel/support/clock.hpp"
#include "quorvel/support/crypto.hpp"
#include "schema_update.hpp"
#include "store_fixture.hpp"

namespace quorvel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The history is built and settled at settled_at; the swept operation runs at swept_at, when the purge has
// work (one item reaches the retention age, one tombstone leaves the undo window) and the deletion made at
// settled_at - 2 s can still be undone.
constexpr std::int64_t settled_at = 1'700'000'000'000;
constexpr std::int64_t swept_at = settled_at + 5'000;
constexpr const char* sweep_owner = "acct-1";
constexpr const char* sweep_work_group = "group-6f1c1e0a-3b2d-4c5e-8f70-1a2b3c4d5e6f";
constexpr const char* sweep_home_group = "group-0a7d2c4e-5f61-4b38-9c0d-2e3f4a5b6c7d";

// Reads are swept at this many calls spread evenly over the operation's reads: every read fault
// meets the same fate (see failed_read_breaks_connection), so more would only cost time.
constexpr std::uint64_t read_points = 12;

// --- Dumps -------------------------------------------------------------------------------------

bool is_uuid_at(const std::string& s, std::size_t i) {
    if (i + 36 > s.size()) return false;
    for (std::size_t k = 0; k < 36; ++k) {
        char c = s[i + k];
        bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Queue rows get random ids, so two equal runs differ in them: ids become "<uuid>". The rows of each
// table are compared as a sorted list, except the queues', whose order is the order of sending.
std::string normalized(const std::string& dump) {
    std::string text;
    for (std::size_t i = 0; i < dump.size();) {
        if (is_uuid_at(dump, i)) {
            text += "<uuid>";
            i += 36;
        } else {
            text += dump[i++];
        }
    }
    std::string out;
    std::vector<std::string> rows;
    bool queue = false;
    auto flush = [&] {
        if (!queue) std::sort(rows.begin(), rows.end());
        for (auto& r : rows) out += r + "\n";
        rows.clear();
    };
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[") || line.starts_with("user_version=")) {
            flush();
            queue = line.ends_with(", in queue order]");
            out += line + "\n";
        } else {
            rows.push_back(line);
        }
    }
    flush();
    return out;
}

// A plain keyed connection, without any of the store's opening steps.
HistoryStore open_raw(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(fault_vfs_uri(file).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    HistoryStore store(db);
    std::string key = "PRAGMA key = 'x''" + key_to_hex(DatabaseKey(test_key)) + "'''";
    sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr);  // a wrong key shows at the first read
    return store;
}

// The file as that connection sees it: no schema script and no purge, so nothing of the store's
// own opening hides what is on disk. A -wal beside the file is recovered first, as after a crash.
// With `verify`, the verdicts of SQLite's and the full-text indexes' own checks come first, since
// the logical dump does not show the indexes (the full-text check needs the write lock, which a
// connection still open on the file may hold); they are costly, so only the histories of a
// scenario and its runs without faults get them.
std::string raw_dump(const fs::path& file, bool verify = true) {
    if (!fs::exists(file)) return "<no file>";
    HistoryStore store = open_raw(file);
    sqlite3* db = store.connection();
    if (sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return "<unreadable: " + std::string(sqlite3_errmsg(db)) + ">";
    }
    std::string verdicts;
    if (verify) {
        verdicts = "integrity_check=" + query_text(store, "PRAGMA integrity_check") + "\n";
        for (const char* fts : {"items_fts", "ocr_fts"}) {
            std::string sql = std::string("INSERT INTO ") + fts + "(" + fts + ") VALUES('integrity-check')";
            bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            verdicts += std::string(fts) + "=" + (ok ? "ok" : sqlite3_errmsg(db)) + "\n";
            // The same check against what the index is made from, read through its content.
            sql = std::string("INSERT INTO ") + fts + "(" + fts + ", rank) VALUES('integrity-check', 1)";
            ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            verdicts += std::string(fts) + " content=" + (ok ? "ok" : sqlite3_errmsg(db)) + "\n";
        }
    }
    return verdicts + normalized(logical_dump(store));
}

// The dump without the verdicts.
std::string logical_part(const std::string& dump) {
    auto at = dump.find("user_version=");
    return at == std::string::npos ? dump : dump.substr(at);
}

// The rows that only one side has, for failure messages that stay short.
std::string dump_diff(const std::string& want, const std::string& got) {
    auto lines = [](const std::string& s) {
        std::vector<std::string> v;
        std::istringstream in(s);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        std::sort(v.begin(), v.end());
        return v;
    };
    auto a = lines(want), b = lines(got);
    std::vector<std::string> missing, extra;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    std::string out;
    for (auto& l : missing) out += "  - " + l + "\n";
    for (auto& l : extra) out += "  + " + l + "\n";
    return out;
}

// The database files as they are (main file and WAL, not the -shm index: a crash leaves an index
// that the next opener rebuilds from the WAL anyway).
void copy_database(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(to.string() + suffix);
    for (const char* suffix : {"", "-wal"}) {
        fs::path source = from.string() + suffix;
        if (fs::exists(source)) fs::copy_file(source, to.string() + suffix);
    }
}

// --- The starting history ----------------------------------------------------------------------

ClipboardItem text_item(std::string id, std::string text, std::string device = "desk") {
    ClipboardItem item = new_text_item(std::move(text), "记事本", "notepad.exe", std::move(device));
    item.id = std::move(id);
    return item;
}

Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 7));
    return b;
}

void expect_ok(const Status& st, const char* what) {
    if (!st) ADD_FAILURE() << what << ": " << st.error().message;
}

// Something of every kind the operations touch: live, favourite, grouped, image with recognised
// text, formats, an item about to expire, an old tombstone with rows hanging off it, a tombstone
// whose deletion still waits to be sent, a fresh deletion, a recent capture with its upload, and a
// received shared record; the active account takes part in shared metadata, so every change
// really queues.
void build_common_history(HistoryStore& store, ManualClock& clock) {
    set_sync_state_row(store, "active_owner", sweep_owner);
    set_sync_state_row(store, std::string("metadata-ready:") + sweep_owner, "1");
    set_sync_state_row(store, std::string("cursor:") + sweep_owner, "40");
    insert_group(store, sweep_work_group, "工作");

    insert_item(store,
                {.id = "i-plain", .text = "会议纪要：周一上午十点", .captured_at = settled_at - 50'000});
    insert_format(store, "i-plain", "HTML Format", as_bytes("<b>会议纪要</b>：周一上午十点"));
    insert_item(store, {.id = "i-link",
                        .text = "https://example.com/notes",
                        .kind = "link",
                        .captured_at = settled_at - 40'000});
    insert_item(store, {.id = "i-fav",
                        .text = "收藏的地址：长安街 1 号",
                        .captured_at = settled_at - 30'000,
                        .favorite = true});
    insert_item(store, {.id = "i-grouped", .text = "分组里的代码片段", .captured_at = settled_at - 20'000});
    link_group(store, "i-grouped", sweep_work_group);
    insert_item(
        store,
        {.id = "i-image", .text = "图片 · 2 × 2", .kind = "image", .captured_at = settled_at - 18'000});
    insert_asset(store, "i-image", 2, 2, pattern_bytes(700, 1), pattern_bytes(90, 2));
    insert_ocr(store, "i-image", "识别出的文字");
    insert_item(
        store,
        {.id = "i-expiring", .text = "一个月前复制的文本", .captured_at = settled_at - 30 * day_ms + 3'000});
    insert_format(store, "i-expiring", "HTML Format", as_bytes("<p>一个月前复制的文本</p>"));
    insert_item(store, {.id = "i-stale",
                        .text = "早已删除的文本",
                        .captured_at = settled_at - 100'000,
                        .deleted_at = settled_at - 8'000});
    insert_format(store, "i-stale", "Rich Text Format", as_bytes("{\\rtf1 stale}"));
    insert_ocr(store, "i-stale", "旧的识别文字");
    link_group(store, "i-stale", sweep_work_group);
    insert_item(store,
                {.id = "i-held", .text = "删除记录尚未发出的文本", .captured_at = settled_at - 90'000});
    insert_item(store, {.id = "i-deleted", .text = "刚删除的文本", .captured_at = settled_at - 15'000});

    clock.set(settled_at - 9'000);
    expect_ok(soft_delete_item(store, "i-held"), "soft_delete_item i-held");
    clock.set(settled_at - 2'000);
    expect_ok(soft_delete_item(store, "i-deleted"), "soft_delete_item i-deleted");
    clock.set(settled_at - 1'000);
    expect_ok(capture_local_item(store, text_item("i-recent", "刚复制的文本")),
              "capture_local_item i-recent");

    SharedRecord received{
        .fingerprint = text_fingerprint("来自手机的文本"), .favorite = true, .group_ids = {sweep_work_group}};
    std::string sql = "INSERT INTO shared_cache (owner, entity, revision, payload, operation) VALUES (" +
                      sql_quoted(sweep_owner) + ", " + sql_quoted("item:" + received.fingerprint) + ", 2, " +
                      sql_quoted(serialize_shared_payload(received)) + ", 'upsert')";
    exec_sql(store, sql.c_str());
}

// --- The operations ----------------------------------------------------------------------------

// What a scenario's preparation hands to its operation.
struct Prepared {
    ClearedItems cleared;
};

// The store the operation runs on, or, for open_store, where it opens one.
struct Target {
    std::string uri;
    std::optional<HistoryStore> store;
};

struct Scenario {
    const char* id;
    std::function<Status(Target&, const Prepared&)> run;
    // More history for this scenario only, at settled_at after the common history.
    std::function<void(HistoryStore&, ManualClock&, Prepared&)> prepare = {};
    bool opens = false;  // the operation is open_store itself, armed before the file is opened
    bool fresh = false;  // ... and no database exists yet
    // Opening commits its steps one by one (schema, migration, version, purge), each all or
    // nothing: a failure may stop between two of them, and the next opening goes on from there.
    bool stepwise = false;
    // The schema version the file claims once built, as an older program would have left it.
    std::optional<int> user_version = {};
    // The file holds the full-text indexes in their previous form, which the opening migrates.
    bool previous_index = false;
    // ... or the sync queues in theirs.
    bool previous_queues = false;
    // ... or lacks the index of the groups that shared payloads name.
    bool previous_group_index = false;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.id;
}

Status open_uri(const std::string& uri, std::optional<HistoryStore>& into) {
    auto opened = open_store(uri, DatabaseKey(test_key));
    if (!opened) return std::unexpected(opened.error());
    into = std::move(*opened);
    return {};
}

Status open_target(Target& t, const Prepared&) {
    return open_uri(t.uri, t.store);
}

// Rows as a program before schema version 9 left them: fingerprints that are not the text
// fingerprint, and one text three times (live and grouped, live favourite with formats, deleted).
void add_pre_migration_texts(HistoryStore& store, ManualClock&, Prepared&) {
    auto legacy = [](std::string_view tag) { return to_hex(sha256({as_bytes("legacy/"), as_bytes(tag)})); };
    insert_item(store, {.id = "m-old",
                        .text = "旧指纹的文字",
                        .captured_at = settled_at - 60'000,
                        .fingerprint = legacy("old")});
    insert_format(store, "m-old", "HTML Format", as_bytes("<p>旧指纹的文字</p>"));
    const std::string twice = "重复保存的文字";
    insert_item(
        store,
        {.id = "m-dup-a", .text = twice, .captured_at = settled_at - 70'000, .fingerprint = legacy("a")});
    link_group(store, "m-dup-a", sweep_work_group);
    insert_item(store, {.id = "m-dup-b",
                        .text = twice,
                        .captured_at = settled_at - 65'000,
                        .favorite = true,
                        .fingerprint = legacy("b")});
    insert_format(store, "m-dup-b", "Rich Text Format", as_bytes("{\\rtf1 dup}"));
    insert_item(store, {.id = "m-dup-c",
                        .text = twice,
                        .captured_at = settled_at - 64'000,
                        .fingerprint = legacy("c"),
                        .deleted_at = settled_at - 3'000});
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> rows = {
        {.id = "capture_local_new",
         .run =
             [](Target& t, const Prepared&) {
                 auto item = with_rich_formats(text_item("c-new", "新复制的一段文字"),
                                               {{"HTML Format", to_bytes("<p>新复制的一段文字</p>")},
                                                {"Rich Text Format", to_bytes("{\\rtf1 new}")}});
                 return capture_local_item(*t.store, item);
             }},
        {.id = "capture_local_image",
         .run =
             [](Target& t, const Prepared&) {
                 // Larger than a page, so the asset and its upload spill into overflow pages.
                 CapturedImage image{.fingerprint = to_hex(sha256({as_bytes("image/c-image")})),
                                     .png = pattern_bytes(6'000, 3),
                                     .thumbnail = pattern_bytes(600, 4),
                                     .info = {.width = 64, .height = 48, .byte_length = 6'000}};
                 auto item = new_image_item(std::move(image), "画图", "mspaint.exe", "desk");
                 item.id = "c-image";
                 return capture_local_item(*t.store, item);
             }},
        {.id = "capture_local_revive",
         .run =
             [](Target& t, const Prepared&) {
                 // The content of a fresh deletion: the pending shared deletion is withdrawn.
                 return capture_local_item(*t.store, text_item("c-revive", "刚删除的文本"));
             }},
        {.id = "capture_remote",
         .run =
             [](Target& t, const Prepared&) {
                 return capture_remote_item(*t.store, text_item("cloud-evt-9", "来自手机的文本", "phone"),
                                            sweep_owner, "41", "evt-9");
             }},
        {.id = "update_favorite_on",
         .run = [](Target& t, const Prepared&) { return update_favorite(*t.store, "i-plain", true); }},
        {.id = "update_favorite_off",
         .run = [](Target& t, const Prepared&) { return update_favorite(*t.store, "i-fav", false); }},
        {.id = "soft_delete_item",
         .run = [](Target& t, const Prepared&) { return soft_delete_item(*t.store, "i-grouped"); }},
        {.id = "restore_deleted_item",
         .run = [](Target& t, const Prepared&) { return restore_deleted_item(*t.store, "i-deleted"); }},
        {.id = "mark_history_cleared",
         .run = [](Target& t, const Prepared&) { return as_status(mark_history_cleared(*t.store)); }},
        {.id = "restore_cleared_items",
         .run =
             [](Target& t, const Prepared& p) {
                 return as_status(restore_cleared_items(*t.store, p.cleared.ids, p.cleared.deleted_at));
             },
         .prepare =
             [](HistoryStore& store, ManualClock& clock, Prepared& p) {
                 clock.set(settled_at - 500);
                 auto cleared = mark_history_cleared(store);
                 if (!cleared) ADD_FAILURE() << "mark_history_cleared: " << cleared.error().message;
                 if (cleared) p.cleared = *cleared;
             }},
        {.id = "purge_expired",
         .run = [](Target& t, const Prepared&) { return as_status(purge_expired(*t.store)); }},
        {.id = "insert_group",
         .run =
             [](Target& t, const Prepared&) {
                 return as_status(insert_group(*t.store, "新的分组", {"i-plain", "i-link", "i-plain"}));
             }},
        {.id = "update_group_name",
         .run = [](Target& t,
                   const Prepared&) { return update_group_name(*t.store, sweep_work_group, "工作台"); }},
        {.id = "remove_group",
         .run = [](Target& t, const Prepared&) { return remove_group(*t.store, sweep_work_group); },
         // A deleted member that is still kept (a favourite) goes with the group without a record.
         .prepare = [](HistoryStore& store, ManualClock&,
                       Prepared&) { exec_sql(store, "UPDATE items SET favorite = 1 WHERE id = 'i-stale'"); }},
        {.id = "replace_item_groups",
         .run =
             [](Target& t, const Prepared&) {
                 return replace_item_groups(*t.store, "i-grouped", {sweep_home_group});
             },
         .prepare = [](HistoryStore& store, ManualClock&,
                       Prepared&) { insert_group(store, sweep_home_group, "家"); }},
        {.id = "save_ocr",
         .run =
             [](Target& t, const Prepared&) {
                 return save_ocr(*t.store, "i-image", {2, " 新的\n  识别文字 ", "zh-Hans", swept_at});
             },
         .prepare = [](HistoryStore& store, ManualClock&,
                       Prepared&) { expect_ok(schedule_ocr_retry(store, "i-image"), "schedule_ocr_retry"); }},
        {.id = "edit_item_text",
         .run =
             [](Target& t, const Prepared&) {
                 return as_status(
                     edit_item_text(*t.store, "i-link", "https://example.com/notes", "会议改到周二", "save"));
             }},
        {.id = "edit_item_text_undo",
         .run =
             [](Target& t, const Prepared&) {
                 return as_status(edit_item_text(*t.store, "i-link", "会议改到周二", std::nullopt, "undo"));
             },
         // Saved a second before the history settles, so the undo window is still open at swept_at.
         .prepare =
             [](HistoryStore& store, ManualClock& clock, Prepared&) {
                 clock.set(settled_at - 1'000);
                 expect_ok(as_status(edit_item_text(store, "i-link", "https://example.com/notes",
                                                    "会议改到周二", "save")),
                           "edit_item_text");
             }},
        {.id = "record_capture_origin",
         .run =
             [](Target& t, const Prepared&) {
                 CaptureOrigin origin{1,
                                      text_fingerprint("会议纪要：周一上午十点"),
                                      settled_at - 60'000,
                                      "phone-1",
                                      "手机",
                                      "备忘录",
                                      "notes"};
                 return record_capture_origin(*t.store, sweep_owner, origin);
             }},
        {.id = "apply_shared_revision",
         .run =
             [](Target& t, const Prepared&) {
                 SharedRecord record{.fingerprint = text_fingerprint("收藏的地址：长安街 1 号"),
                                     .favorite = false,
                                     .group_ids = {sweep_work_group}};
                 return apply_shared_revision(*t.store, sweep_owner, record, 1, "elsewhere", "12", true,
                                              R"({"id":"evt-3"})");
             }},
        {.id = "apply_shared_revision_groups",
         .run =
             [](Target& t, const Prepared&) {
                 // Made elsewhere on an older base than the rename queued here: the rename is dropped,
                 // and the groups and every item's links follow the shared state.
                 SharedGroups groups{1, {{sweep_work_group, "工作", 1}, {sweep_home_group, "家", 2}}};
                 return apply_shared_revision(*t.store, sweep_owner, groups, 3, "elsewhere", "13", true,
                                              std::nullopt);
             },
         .prepare =
             [](HistoryStore& store, ManualClock&, Prepared&) {
                 expect_ok(update_group_name(store, sweep_work_group, "工作室"), "update_group_name");
             }},
        {.id = "apply_shared_revision_groups_followed",
         .run =
             [](Target& t, const Prepared&) {
                 // The items follow the shared state since the last revision: the rename and the new
                 // group come the narrow way, the new group linking the item whose record names it.
                 SharedGroups groups{1, {{sweep_work_group, "工作室", 1}, {sweep_home_group, "家", 2}}};
                 return apply_shared_revision(*t.store, sweep_owner, groups, 3, "elsewhere", "14", true,
                                              std::nullopt);
             },
         .prepare =
             [](HistoryStore& store, ManualClock&, Prepared&) {
                 SharedGroups groups{1, {{sweep_work_group, "工作", 1}}};
                 expect_ok(apply_shared_revision(store, sweep_owner, groups, 2, "elsewhere", "12", true,
                                                 std::nullopt),
                           "apply_shared_revision groups");
                 SharedRecord record{.fingerprint = text_fingerprint("会议纪要：周一上午十点"),
                                     .favorite = false,
                                     .group_ids = {sweep_work_group, sweep_home_group}};
                 expect_ok(apply_shared_revision(store, sweep_owner, record, 1, "elsewhere", "13", true,
                                                 std::nullopt),
                           "apply_shared_revision record");
             }},
        {.id = "seed_shared_metadata",
         .run = [](Target& t, const Prepared&) { return seed_shared_metadata(*t.store, "acct-2"); },
         .prepare = [](HistoryStore& store, ManualClock&,
                       Prepared&) { set_sync_state_row(store, "active_owner", "acct-2"); }},
        {.id = "adopt_shared_metadata",
         .run = [](Target& t, const Prepared&) { return adopt_shared_metadata(*t.store, sweep_owner); },
         .prepare =
             [](HistoryStore& store, ManualClock&, Prepared&) {
                 set_sync_state_row(store, std::string("metadata-ready:") + sweep_owner, "seeding");
                 SharedGroups groups{1, {{sweep_home_group, "家", 2}}};
                 insert_shared_cache(store, sweep_owner, "groups", 1, serialize_shared_payload(groups), "g1");
             }},
        {.id = "pending_backfill_events",
         .run = [](Target& t,
                   const Prepared&) { return as_status(pending_backfill_events(*t.store, sweep_owner)); },
         .prepare =
             [](HistoryStore& store, ManualClock&, Prepared&) {
                 // Kept by the received record but missing here; back here; no longer kept.
                 for (const char* text : {"来自手机的文本", "会议纪要：周一上午十点", "早就不要了的文本"}) {
                     std::string fp = text_fingerprint(text);
                     std::string event = std::string("evt-") + fp.substr(0, 6);
                     set_sync_state_row(
                         store, std::string("metadata-backfill:") + sweep_owner + ":item:" + fp,
                         R"({"event":{"id":")" + event + R"("},"fingerprint":")" + fp + R"("})");
                     set_sync_state_row(store, std::string("event:") + sweep_owner + ":" + event, "deleted");
                 }
             }},
        {.id = "capture_remote_edited",
         .run =
             [](Target& t, const Prepared&) {
                 // The event of an item edited here since: handled, and its backfill marker goes.
                 return capture_remote_item(*t.store, text_item("cloud-evt-7", "手机上的便签", "phone"),
                                            sweep_owner, "42", "evt-7");
             },
         .prepare =
             [](HistoryStore& store, ManualClock&, Prepared&) {
                 expect_ok(capture_remote_item(store, text_item("cloud-evt-7", "手机上的便签", "phone"),
                                               sweep_owner, "41", "evt-7"),
                           "capture_remote_item");
                 expect_ok(
                     as_status(edit_item_text(store, "cloud-evt-7", "手机上的便签", "改过的便签", "save")),
                     "edit_item_text");
                 std::string fp = text_fingerprint("手机上的便签");
                 set_sync_state_row(store, std::string("metadata-backfill:") + sweep_owner + ":item:" + fp,
                                    R"({"event":{"id":"evt-7"},"fingerprint":")" + fp + R"("})");
                 exec_sql(store, ("DELETE FROM sync_state WHERE key = 'event:" + std::string(sweep_owner) +
                                  ":evt-7'")
                                     .c_str());
             }},
        {.id = "migrate_text_fingerprints",
         .run = [](Target& t, const Prepared&) { return migrate_text_fingerprints(*t.store); },
         .prepare = add_pre_migration_texts},
        {.id = "open_store", .run = open_target, .opens = true},
        {.id = "open_store_fresh", .run = open_target, .opens = true, .fresh = true},
        {.id = "open_store_migrating",
         .run = open_target,
         .prepare = add_pre_migration_texts,
         .opens = true,
         .stepwise = true,
         .user_version = 8},
        {.id = "open_store_previous_index",
         .run = open_target,
         .opens = true,
         .stepwise = true,
         .previous_index = true},
        {.id = "open_store_previous_queues",
         .run = open_target,
         .opens = true,
         .stepwise = true,
         .previous_queues = true},
        {.id = "open_store_previous_group_index",
         .run = open_target,
         .opens = true,
         .stepwise = true,
         .previous_group_index = true},
    };
    return rows;
}

// --- The sweep ---------------------------------------------------------------------------------

struct FaultKind {
    const char* id;
    FileOp op;
    int result;
    FaultMode mode;
    std::uint64_t first = 1;  // the calls swept: first, first + step, ...
    std::uint64_t step = 1;
};

// An I/O error once (a hiccup) and a disk that fills up for good, taking the writes in turn, so
// that every write meets one of them and each statement's writes meet both at neighbouring calls
// (both at every write doubled the run time); a failed sync once and for good; a failed read once
// and for good.
constexpr FaultKind fault_kinds[] = {
    {"write-ioerr-once", FileOp::write, SQLITE_IOERR_WRITE, FaultMode::transient, 1, 2},
    {"write-full-onward", FileOp::write, SQLITE_FULL, FaultMode::persistent, 2, 2},
    {"sync-once", FileOp::sync, SQLITE_IOERR_FSYNC, FaultMode::transient},
    {"sync-onward", FileOp::sync, SQLITE_IOERR_FSYNC, FaultMode::persistent},
    {"read-once", FileOp::read, SQLITE_IOERR_READ, FaultMode::transient},
    {"read-onward", FileOp::read, SQLITE_IOERR_READ, FaultMode::persistent},
};

// Two behaviours of the engine below the store that the sweep meets, and admits:
//
// A commit whose WAL sync fails is reported failed, yet its frames, commit mark included, are in
// the WAL. The connection forgets them (what it and the next clean opening see is the old
// history), but a crash before the WAL is reset, or a close while syncs still fail (so the close
// cannot checkpoint), leaves them for the next opening to recover: then the operation did happen.
// After a failed sync the new history is therefore admitted in the crash image, and after
// open_store, whose failure closes its own connection at once.
constexpr bool failed_sync_may_still_commit = true;
//
// SQLCipher decrypts a page even when reading it failed; the HMAC check fails and the codec keeps
// the error for the life of the connection, so every later page read on it fails with
// SQLITE_NOMEM ("out of memory") until it is closed. After a read fault the same connection is
// therefore not held to finish the operation; a new one is.
constexpr bool failed_read_breaks_connection = true;

// The starting database of a scenario, its dump, and the dump and call counts of one run
// without faults.
struct Baseline {
    fs::path file;
    Prepared prepared;
    std::string before;
    std::string expected;
    // For a stepwise opening: the states after each committed step but the last.
    std::vector<std::string> steps;
    FileOpCounts calls;
};

// How the points of one fault kind ended, beyond "failed and left the old history".
struct Tally {
    std::uint64_t swept = 0;
    std::uint64_t absorbed = 0;        // the operation succeeded in spite of the fault
    std::uint64_t committed = 0;       // failed, yet a crash then would leave the new history
    std::uint64_t broken = 0;          // failed, and its connection could not run it again
    std::vector<std::uint64_t> wrong;  // points where a check failed
};

class FaultSweep : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(register_fault_vfs());
        set_real_syncs(false);
    }
    void TearDown() override {
        disarm_fault();
        set_real_syncs(true);
    }

    ScopedManualClock clock{settled_at};
    TempDir dir;

    HistoryStore open_clean(const fs::path& file) {
        std::optional<HistoryStore> store;
        auto st = open_uri(fault_vfs_uri(file), store);
        if (!st) {
            ADD_FAILURE() << "open_store: " << st.error().message;
            std::abort();
        }
        return std::move(*store);
    }

    void build_baseline(const Scenario& s, Baseline& b) {
        b.file = dir / "start.sqlite3";
        if (!s.fresh) {
            {
                HistoryStore store = open_clean(b.file);
                build_common_history(store, *clock);
                if (s.prepare) s.prepare(store, *clock, b.prepared);
            }
            // The opening purge at settled_at has done its part once; every later opening at settled_at is a
            // no-op.
            clock->set(settled_at);
            { HistoryStore store = open_clean(b.file); }
            if (s.user_version) {
                HistoryStore raw = open_raw(b.file);
                exec_sql(raw, ("PRAGMA user_version = " + std::to_string(*s.user_version)).c_str());
            }
            if (s.previous_index) {
                HistoryStore raw = open_raw(b.file);
                exec_sql(raw, "PRAGMA foreign_keys = ON");
                install_previous_index_form(raw);
            }
            if (s.previous_queues) {
                HistoryStore raw = open_raw(b.file);
                exec_sql(raw, "PRAGMA foreign_keys = ON");
                install_previous_queue_form(raw);
            }
            if (s.previous_group_index) {
                HistoryStore raw = open_raw(b.file);
                exec_sql(raw, "PRAGMA foreign_keys = ON");
                install_previous_group_index_form(raw);
            }
        }
        b.before = raw_dump(b.file);

        fs::path work = dir / "baseline.sqlite3";
        copy_database(b.file, work);
        Target t{fault_vfs_uri(work), std::nullopt};
        if (!s.opens) {
            clock->set(settled_at);
            ASSERT_TRUE(open_uri(t.uri, t.store));
            ASSERT_EQ(raw_dump(work), b.before) << "opening at t0 changed the history";
        }
        clock->set(swept_at);
        reset_file_op_counts();
        int commits = 0;
        if (t.store) {
            sqlite3_commit_hook(
                t.store->connection(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
        }
        Status st = s.run(t, b.prepared);
        b.calls = file_op_counts();
        ASSERT_TRUE(st) << st.error().message;
        // Durability: a change is reported only once the disk has it, so every commit syncs.
        EXPECT_GE(b.calls.syncs, static_cast<std::uint64_t>(std::max(commits, 1)))
            << "a commit without a sync";
        t.store.reset();
        b.expected = raw_dump(work);
        ASSERT_NE(b.expected, b.before) << "the operation changes nothing; the sweep would prove nothing";
        if (s.stepwise)
            (s.previous_index || s.previous_queues || s.previous_group_index) ? build_index_steps(b)
                                                                              : build_steps(b);
    }

    // An opening that migrates the full-text indexes or the queues, or makes the index of the
    // groups that shared payloads name, commits the new form (schema, indexes and filled columns
    // and tables in one transaction), then the purge; a failure or a crash leaves
    // one of these states.
    void build_index_steps(Baseline& b) {
        fs::path staged = dir / "steps.sqlite3";
        copy_database(b.file, staged);
        HistoryStore raw = open_raw(staged);
        exec_sql(raw, "PRAGMA foreign_keys = ON");
        ASSERT_TRUE(store_detail::bring_schema_current(raw.connection()));
        b.steps.push_back(raw_dump(staged));
        EXPECT_NE(b.steps[0], b.before);
        EXPECT_NE(b.expected, b.steps[0]);
    }

    // A migrating opening commits the fingerprint migration (version 9), then the version mark
    // (10), then the purge; each step is all or nothing, so a failure or a crash leaves the file in
    // one of these states and nowhere between them.
    void build_steps(Baseline& b) {
        fs::path staged = dir / "steps.sqlite3";
        copy_database(b.file, staged);
        HistoryStore raw = open_raw(staged);
        exec_sql(raw, "PRAGMA foreign_keys = ON");
        ASSERT_TRUE(migrate_text_fingerprints(raw));
        b.steps.push_back(raw_dump(staged));
        exec_sql(raw, "PRAGMA user_version = 10");
        b.steps.push_back(raw_dump(staged));
        // Each step changes something, or the check would admit nothing new.
        EXPECT_NE(b.steps[0], b.before);
        EXPECT_NE(b.steps[1], b.steps[0]);
        EXPECT_NE(b.expected, b.steps[1]);
    }

    // Whether `dump` is the state before, after a step, or (with `whole`) after the whole operation.
    static bool at_a_step(const Baseline& b, const std::string& dump, bool logical, bool whole) {
        auto same = [&](const std::string& state) { return dump == (logical ? logical_part(state) : state); };
        return same(b.before) || std::any_of(b.steps.begin(), b.steps.end(), same) ||
               (whole && same(b.expected));
    }

    // Runs the operation with the fault armed at call `n` and checks the outcome. False when the
    // operation made fewer than `n` calls of the kind, so that nothing was injected.
    bool sweep_point(const Scenario& s, const Baseline& b, const FaultKind& kind, std::uint64_t n,
                     Tally& tally) {
        SCOPED_TRACE(std::string(kind.id) + " at call " + std::to_string(n));
        bool wrong = false;
        auto check = [&wrong](bool ok) { return wrong |= !ok, !ok; };
        const bool after_sync = kind.op == FileOp::sync && failed_sync_may_still_commit;
        fs::path work = dir / "work.sqlite3";
        fs::path crash = dir / "crash.sqlite3";
        copy_database(b.file, work);
        Target t{fault_vfs_uri(work), std::nullopt};
        if (!s.opens) {
            clock->set(settled_at);
            if (auto st = open_uri(t.uri, t.store); check(st.has_value())) {
                ADD_FAILURE() << "open before arming: " << st.error().message;
                tally.wrong.push_back(n);
                return true;
            }
        }
        clock->set(swept_at);
        arm_fault({.op = kind.op, .nth = n, .result = kind.result, .mode = kind.mode});
        Status st = s.run(t, b.prepared);
        disarm_fault();
        if (injected_failures() == 0) {
            if (check(st.has_value())) ADD_FAILURE() << "failed without a fault: " << st.error().message;
            t.store.reset();
            std::string after = raw_dump(work);
            if (check(after == b.expected))
                ADD_FAILURE() << "without a fault:\n" << dump_diff(b.expected, after);
            if (wrong) tally.wrong.push_back(n);
            return false;
        }
        ++tally.swept;
        if (st) ++tally.absorbed;

        // What a crash right after the failure would leave behind.
        copy_database(work, crash);
        if (!st) {
            if (!s.fresh) {
                // Its connection may still be open, so only the rows are compared here.
                std::string after = raw_dump(work, false);
                const std::string before = logical_part(b.before);
                bool admitted = at_a_step(b, after, true, s.opens && after_sync);
                if (check(admitted)) {
                    ADD_FAILURE() << "failed (" << st.error().message << ") but changed the history:\n"
                                  << dump_diff(before, after);
                }
            }
            // The disk is well again: the same connection (or a new opening) finishes the job.
            Status again = s.run(t, b.prepared);
            if (!again && kind.op == FileOp::read && failed_read_breaks_connection && t.store) {
                ++tally.broken;
                // The caller learns that the connection is gone, and reopens.
                if (check(again.error().kind == ErrorKind::broken)) {
                    ADD_FAILURE() << "a connection that cannot go on says otherwise: "
                                  << again.error().message;
                }
                t.store.reset();
                clock->set(settled_at);
                again = open_uri(t.uri, t.store);
                clock->set(swept_at);
                if (again) again = s.run(t, b.prepared);
            }
            if (check(again.has_value())) {
                ADD_FAILURE() << "failed again after the fault was gone: " << again.error().message;
            }
        }
        t.store.reset();
        // The final state and the crash image pass the indexes' own checks too (their verdicts lead
        // each dump).
        std::string final_state = raw_dump(work);
        if (check(final_state == b.expected)) {
            ADD_FAILURE() << (st ? "succeeded in spite of the fault" : "after the retry")
                          << " but not as without a fault:\n"
                          << dump_diff(b.expected, final_state);
        }

        std::string image = raw_dump(crash);
        if (s.stepwise) {
            if (check(at_a_step(b, image, false, true))) {
                ADD_FAILURE() << "a crash right after the " << (st ? "success" : "failure")
                              << " leaves a state between the opening's steps:\n"
                              << dump_diff(b.before, image);
            }
        } else if (!s.fresh) {
            const std::string& want = st ? b.expected : b.before;
            if (!st && image == b.expected && after_sync) {
                ++tally.committed;
            } else if (check(image == want)) {
                ADD_FAILURE() << "a crash right after the " << (st ? "success" : "failure")
                              << " leaves a different history:\n"
                              << dump_diff(want, image);
            }
        }
        // A crash while creating or migrating the store leaves nothing that the next opening would
        // not complete. (Elsewhere the image is one of two histories that the store is known to open.)
        if (s.fresh || s.stepwise) {
            std::optional<HistoryStore> reopened;
            Status opened = open_uri(fault_vfs_uri(crash), reopened);
            if (check(opened.has_value())) {
                ADD_FAILURE() << "the store does not open after a crash there: " << opened.error().message;
            }
            reopened.reset();
            std::string created = raw_dump(crash);
            if (check(created == b.expected)) {
                ADD_FAILURE() << "the opening after a crash there leaves a different database:\n"
                              << dump_diff(b.expected, created);
            }
        }
        if (wrong) tally.wrong.push_back(n);
        return true;
    }
};

TEST_P(FaultSweep, FailedOperationLeavesNoTrace) {
    const Scenario& s = GetParam();
    Baseline b;
    build_baseline(s, b);
    if (HasFatalFailure()) return;

    std::string summary;
    for (const FaultKind& kind : fault_kinds) {
        const std::uint64_t total = b.calls.of(kind.op);
        // The kind's share of the writes, every sync, and reads at an even spread from the first
        // to the last.
        std::vector<std::uint64_t> points;
        if (kind.op == FileOp::read && total > read_points) {
            for (std::uint64_t k = 0; k < read_points; ++k)
                points.push_back(1 + k * (total - 1) / (read_points - 1));
        } else {
            for (std::uint64_t n = kind.first; n <= total; n += kind.step) points.push_back(n);
        }
        Tally tally;
        for (std::uint64_t n : points) {
            if (!sweep_point(s, b, kind, n, tally)) {
                ADD_FAILURE() << kind.id << ": nothing injected at call " << n << " of " << total
                              << " (the operation's calls vary between runs)";
                break;
            }
            if (tally.wrong.size() >= 3) break;  // enough to show the fault; spare the log
        }
        if (tally.wrong.empty()) {
            // One past the last call: nothing is injected and the operation succeeds.
            EXPECT_FALSE(sweep_point(s, b, kind, total + 1, tally)) << kind.id << ": a call beyond the count";
        }
        if (!tally.wrong.empty()) {
            std::string where;
            for (auto n : tally.wrong) where += " " + std::to_string(n);
            ADD_FAILURE() << s.id << " " << kind.id << ": wrong outcome at call(s)" << where;
        }
        RecordProperty(kind.id, static_cast<int>(tally.swept));
        summary += " " + std::string(kind.id) + "=" + std::to_string(tally.swept);
        std::string notes;
        if (tally.absorbed) notes += " absorbed " + std::to_string(tally.absorbed);
        if (tally.committed) notes += " committed-after-crash " + std::to_string(tally.committed);
        if (tally.broken) notes += " connection-broken " + std::to_string(tally.broken);
        if (!notes.empty()) summary += "(" + notes.substr(1) + ")";
    }
    std::printf("[ sweep    ] %s: calls w=%llu s=%llu r=%llu t=%llu; swept%s\n", s.id,
                static_cast<unsigned long long>(b.calls.writes),
                static_cast<unsigned long long>(b.calls.syncs),
                static_cast<unsigned long long>(b.calls.reads),
                static_cast<unsigned long long>(b.calls.truncates), summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, FaultSweep, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.id);
                         });

// --- The VFS itself ----------------------------------------------------------------------------

// Three commits in a row on a WAL database, the second commit's first write armed: a one-off
// failure fails that commit only, a lasting one every commit from there on.
TEST(FaultSweepVfs, FailsTheArmedCallOnceOrFromThereOn) {
    ASSERT_TRUE(register_fault_vfs());
    struct Case {
        const char* id;
        FaultMode mode;
        std::array<bool, 3> commits;
    };
    const Case cases[] = {
        {"transient", FaultMode::transient, {true, false, true}},
        {"persistent", FaultMode::persistent, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TempDir dir;
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(fault_vfs_uri(dir / "t.db").c_str(), &raw,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
                  SQLITE_OK);
        HistoryStore db(raw);
        exec_sql(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x)");
        EXPECT_TRUE(fs::exists(dir / "t.db-wal"));
        EXPECT_TRUE(fs::exists(dir / "t.db-shm"));

        // Learn how many writes one commit makes, then arm the first write of the second.
        reset_file_op_counts();
        exec_sql(db, "INSERT INTO t VALUES (0)");
        const std::uint64_t per_commit = file_op_counts().writes;
        ASSERT_GT(per_commit, 0u);
        EXPECT_GT(file_op_counts().syncs, 0u);

        arm_fault({.op = FileOp::write, .nth = per_commit + 1, .result = SQLITE_FULL, .mode = c.mode});
        for (int i = 0; i < 3; ++i) {
            int rc = sqlite3_exec(raw, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
            EXPECT_EQ(rc == SQLITE_OK, c.commits[i]) << "commit " << i << ": " << sqlite3_errmsg(raw);
            if (!c.commits[i]) {
                EXPECT_EQ(rc, SQLITE_FULL);
            }
        }
        disarm_fault();
        EXPECT_GE(injected_failures(), 1u);
        int committed = static_cast<int>(std::count(c.commits.begin(), c.commits.end(), true));
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM t"), 1 + committed);
    }
}

// In power-loss mode the disk holds only what a sync reached, while the connection reads all it
// wrote: a copy of the files taken while it is open is what a power loss would leave.
TEST(FaultSweepVfs, PowerLossKeepsOnlyWhatASyncReached) {
    ASSERT_TRUE(register_fault_vfs());
    TempDir dir;
    const fs::path file = dir / "t.db";
    const fs::path lost = dir / "after-power-loss.db";
    set_power_loss_mode(true);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(fault_vfs_uri(file).c_str(), &raw,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr),
                  SQLITE_OK);
        HistoryStore db(raw);
        exec_sql(db, "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES ('synced')");
        exec_sql(db, "PRAGMA synchronous = OFF; INSERT INTO t VALUES ('not synced')");
        EXPECT_EQ(query_text(db, "SELECT group_concat(x) FROM t"), "synced,not synced");
        copy_database(file, lost);
    }
    set_power_loss_mode(false);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(lost.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    HistoryStore after(raw);
    EXPECT_EQ(query_text(after, "SELECT group_concat(x) FROM t"), "synced");
}

}  // namespace
}  // namespace quorvel
