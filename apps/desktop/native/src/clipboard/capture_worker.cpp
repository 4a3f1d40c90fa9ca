#include "clipboard/capture_worker.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "app/events.hpp"
#include "cloud/cloud_state.hpp"
#include "images/captured_image.hpp"
#include "ocr/ocr_wake.hpp"
#include "quorvel/store/capture.hpp"
#include "quorvel/store/reading.hpp"
#include "quorvel/store/retention.hpp"
#include "rich_text/rich_text.hpp"

namespace quorvel::desktop::clipboard {

namespace {

using platform::ClipboardSequence;
using Duration = platform::Clock::Duration;

enum class Pass { go_on, process_ended };

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

ClipboardPort port_of(CaptureContext& c) {
    return ClipboardPort{c.platform.clipboard, c.platform.windows, c.platform.clock,
                         c.process->clipboard_lock, c.process->capture.listener_window};
}

bool process_ended(const CaptureContext& c) {
    return c.process->ended.load();
}

void emit(CaptureContext& c, std::string_view event) {
    (void)c.platform.shell.emit(event, "null");  // an event that cannot be sent is dropped
}

// When the next maintenance is due, counted from the start of the last one (so neither the
// maintenance's own work nor the notices handled since push it later); none when it cannot be
// represented.
std::optional<Duration> next_maintenance(Duration last_maintenance) {
    if (last_maintenance > Duration::max() - maintenance_interval) return std::nullopt;
    return last_maintenance + maintenance_interval;
}

// Expires the clear-history undo record.
Pass capture_maintenance(CaptureContext& c) {
    auto runtime = c.runtime->lock();
    if (!runtime) return Pass::go_on;
    if (process_ended(c)) return Pass::process_ended;
    AppRuntime& r = **runtime;
    if (r.pending_clear && c.platform.clock.now_ms() - r.pending_clear->cleared_at >= clear_undo_expiry_ms)
        r.pending_clear.reset();
    return Pass::go_on;
}

// The purge of expired items and old tombstones, as it goes on step by step.
struct Purge {
    bool behind = false;       // steps are left
    std::uint64_t purged = 0;  // by the steps of this maintenance so far
    PurgeProgress progress;
};
enum class PurgePass { more, done, process_ended };

// One step of the purge, under the lock for one short transaction. The page hears of it once the
// last step is done, so that a purge of many items lists the history again once, not at every step.
PurgePass purge_step(CaptureContext& c, Purge& purge) {
    auto runtime = c.runtime->lock();
    if (!runtime) return PurgePass::done;
    if (process_ended(c)) return PurgePass::process_ended;
    AppRuntime& r = **runtime;
    auto step = r.store.use([&](HistoryStore& store) { return purge_expired_step(store, purge.progress); });
    if (!step) {
        r.last_error = std::string(capture_text::purge_failed);
        emit(c, event::capture_status_changed);
    } else {
        purge.purged += step->purged;
        if (step->more) return PurgePass::more;
    }
    if (purge.purged > 0) emit(c, event::history_changed);
    return PurgePass::done;
}

enum class Upkeep { more, done, process_ended };

// One step of the search index's upkeep, which takes in what was captured, changed and purged
// since (and follows the history's most frequent characters), so that searches stay quick. Each
// step is one short transaction, and the lock is given back between steps, so that a capture or a
// search waits for one step at most. Only speed depends on it: a failure leaves the searches
// exact, and the next maintenance tries again.
Upkeep search_index_step(CaptureContext& c) {
    auto runtime = c.runtime->lock();
    if (!runtime) return Upkeep::done;
    if (process_ended(c)) return Upkeep::process_ended;
    auto more = (*runtime)->store.use([](HistoryStore& store) { return refresh_search_index(store); });
    return more && *more ? Upkeep::more : Upkeep::done;
}

// Lets the threads that wait for the runtime (a search, a command) take it before the next step.
// A waiter may itself wait behind a long holder: after a few turns the worker sleeps between
// looks instead of keeping a core busy.
void let_waiters_in(CaptureContext& c) {
    for (int turn = 0; c.runtime->waiting() > 0 && !process_ended(c); ++turn) {
        if (turn < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Stores the item under the lock and tells the others: the sync worker, the recognition queue for
// an image, the page.
void store_item(CaptureContext& c, AppRuntime& r, ClipboardItem item) {
    auto stored = r.store.use([&](HistoryStore& store) { return capture_local_item(store, item); });
    if (!stored) {
        r.last_error = std::string(capture_text::save_failed);
        r.capture_state = std::string(capture_text::error);
        return;
    }
    if (c.app->cloud_state()) (void)cloud::wake_sync_worker(*c.app);
    if (item.kind == "image") ocr::wake_ocr_queue(c.process->ocr_wake);
    r.last_error.reset();
    r.capture_state = std::string(capture_text::recording);
    emit(c, event::history_changed);
}

// One notice, from the skip checks to the status event.
Pass handle_notice(CaptureContext& c, ClipboardSequence seq) {
    {
        auto runtime = c.runtime->lock();
        if (runtime) {
            if (process_ended(c)) return Pass::process_ended;
            if (skips_notice(**runtime, seq)) return Pass::go_on;
        }
        // An unusable lock: read all the same; nothing is stored below.
    }

    ClipboardPort port = port_of(c);
    SnapshotRead read = capture_clipboard_change(port, seq);

    {
        auto runtime = c.runtime->lock();
        if (!runtime) {
            read = fail(std::string(lock_text::state));
        } else {
            if (process_ended(c)) return Pass::process_ended;
            const Settings& settings = (*runtime)->settings;
            if (settings.paused ||
                (read && *read && is_excluded_source(settings.excluded_apps, (*read)->source_id)))
                read = std::optional<ClipboardSnapshot>{};
        }
    }

    Result<std::optional<PreparedCapture>> prepared = std::optional<PreparedCapture>{};
    if (!read) {
        prepared = std::unexpected(std::move(read.error()));
    } else if (*read) {
        prepared = prepare_capture(port, std::move(**read));
    }

    {
        auto runtime = c.runtime->lock();
        if (runtime) {
            if (process_ended(c)) return Pass::process_ended;
            AppRuntime& r = **runtime;
            if (skips_notice(r, seq)) return Pass::go_on;
            if (!prepared) {
                r.last_error = std::move(prepared.error().message);
                r.capture_state = std::string(capture_text::error);
            } else if (*prepared) {
                if (is_excluded_source(r.settings.excluded_apps, (*prepared)->snapshot.source_id))
                    return Pass::go_on;
                store_item(c, r, item_of_capture(std::move(**prepared), c.device_name));
            }
        }
    }

    if (c.process->capture.notice_overflow.exchange(false)) {
        auto runtime = c.runtime->lock();
        if (runtime) {
            if (process_ended(c)) return Pass::process_ended;
            (*runtime)->capture_state = std::string(capture_text::error);
            (*runtime)->last_error = std::string(capture_text::overflow);
        }
    }
    emit(c, event::capture_status_changed);
    return Pass::go_on;
}

}  // namespace

bool is_excluded_source(const std::vector<std::string>& excluded_apps, std::string_view source_id) {
    return std::any_of(excluded_apps.begin(), excluded_apps.end(), [&](const std::string& name) {
        return name.size() == source_id.size() &&
               std::equal(name.begin(), name.end(), source_id.begin(),
                          [](char a, char b) { return fold_ascii(a) == fold_ascii(b); });
    });
}

bool skips_notice(const AppRuntime& runtime, ClipboardSequence seq) {
    if (runtime.settings.paused) return true;
    if (runtime.own_clipboard_write && *runtime.own_clipboard_write == seq) return true;
    return static_cast<std::int32_t>(seq - runtime.last_sequence) <= 0;
}

Result<std::optional<PreparedCapture>> prepare_capture(ClipboardPort& port, ClipboardSnapshot snapshot) {
    if (snapshot.image) {
        auto image = decode_dib(*snapshot.image, snapshot.is_dib);
        if (!image && !snapshot.is_dib) {
            // A "PNG" that does not decode: the same picture as a bitmap, when the clipboard has one.
            auto alternate = read_alternate_image(port, snapshot.sequence);
            if (!alternate) return std::unexpected(std::move(alternate.error()));
            if (!*alternate) {
                if (port.clipboard.sequence_number() != snapshot.sequence) return std::nullopt;
                return std::unexpected(std::move(image.error()));
            }
            image = decode_dib(**alternate, true);
        }
        if (!image) return std::unexpected(std::move(image.error()));
        snapshot.image.reset();
        return PreparedCapture{std::move(snapshot), std::move(*image)};
    }
    if (snapshot.text.empty()) {
        auto text = extract_rich_text(snapshot.formats);
        if (!text) return std::unexpected(std::move(text.error()));
        snapshot.text = std::move(*text);
    }
    return PreparedCapture{std::move(snapshot), std::nullopt};
}

ClipboardItem item_of_capture(PreparedCapture capture, const std::string& device_name) {
    ClipboardSnapshot& s = capture.snapshot;
    if (capture.image)
        return new_image_item(std::move(*capture.image), std::move(s.source), std::move(s.source_id),
                              device_name);
    ClipboardItem item =
        new_text_item(std::move(s.text), std::move(s.source), std::move(s.source_id), device_name);
    return with_rich_formats(std::move(item), std::move(s.formats));
}

void capture_worker(CaptureContext& c) {
    platform::Clock& clock = c.platform.clock;
    Duration last_maintenance = clock.monotonic_now();
    // The search index has steps of upkeep left (and has at the start: a history just opened may
    // hold captures it has not taken in).
    bool index_behind = true;
    Purge purge;
    for (;;) {
        try {
            if (clock.monotonic_now() - last_maintenance >= maintenance_interval) {
                // The interval counts from the start of the last maintenance, skipped or failed too.
                last_maintenance = clock.monotonic_now();
                if (capture_maintenance(c) == Pass::process_ended) return;
                if (!purge.behind) {
                    purge = Purge{};
                    purge.behind = true;
                }
                index_behind = true;
            }
            if (purge.behind) {
                // The purge first: the rows it removes are what the index's next steps take out.
                PurgePass step = purge_step(c, purge);
                if (step == PurgePass::process_ended) return;
                purge.behind = step == PurgePass::more;
                if (purge.behind) let_waiters_in(c);
            } else if (index_behind) {
                Upkeep upkeep = search_index_step(c);
                if (upkeep == Upkeep::process_ended) return;
                index_behind = upkeep == Upkeep::more;
                if (index_behind) let_waiters_in(c);
            }
            // While steps are left (of the purge or the index), a notice that has arrived is handled first,
            // and the next step follows at once otherwise.
            ReceivedNotice notice =
                c.notices.receive(clock, purge.behind || index_behind ? std::optional(clock.monotonic_now())
                                                                      : next_maintenance(last_maintenance));
            if (notice.kind == ReceivedNotice::Kind::closed) return;
            if (notice.kind == ReceivedNotice::Kind::timeout) continue;
            if (handle_notice(c, notice.sequence) == Pass::process_ended) return;
        } catch (...) {
            // This notice's work ended abnormally; a lock it held stays unusable and says so, and
            // the next notice is handled as usual.
        }
    }
}

}  // namespace quorvel::desktop::clipboard
