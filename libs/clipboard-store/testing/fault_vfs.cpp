#include "fault_vfs.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

// One write, or a truncation to `offset` (with `truncate` set), that no sync has reached yet.
struct PendingChange {
    sqlite3_int64 offset = 0;
    std::vector<std::uint8_t> data;
    bool truncate = false;
};

// The file as the process sees it is the file on disk with these changes applied in order.
struct Unsynced {
    std::vector<PendingChange> changes;

    sqlite3_int64 size_over(sqlite3_int64 disk_size) const {
        sqlite3_int64 size = disk_size;
        for (const PendingChange& c : changes) {
            size =
                c.truncate ? c.offset : std::max(size, c.offset + static_cast<sqlite3_int64>(c.data.size()));
        }
        return size;
    }

    // Lays the changes over `buf`, which holds the disk's bytes from `offset` on.
    void overlay(std::uint8_t* buf, sqlite3_int64 amount, sqlite3_int64 offset) const {
        const sqlite3_int64 end = offset + amount;
        for (const PendingChange& c : changes) {
            if (c.truncate) {
                if (c.offset < end) {
                    sqlite3_int64 from = std::max(c.offset, offset);
                    std::memset(buf + (from - offset), 0, static_cast<std::size_t>(end - from));
                }
                continue;
            }
            sqlite3_int64 from = std::max(c.offset, offset);
            sqlite3_int64 to = std::min(c.offset + static_cast<sqlite3_int64>(c.data.size()), end);
            if (from < to) {
                std::memcpy(buf + (from - offset), c.data.data() + (from - c.offset),
                            static_cast<std::size_t>(to - from));
            }
        }
    }
};

struct State {
    std::mutex mutex;
    FileOpCounts counts;
    bool armed = false;
    Fault fault;
    std::uint64_t injected = 0;
    bool real_syncs = true;
    bool power_loss = false;
    // In power-loss mode: the writes of each file that no sync has reached yet, by file name, so
    // that a file closed and opened again in the same process still reads them.
    std::map<std::string, std::unique_ptr<Unsynced>> unsynced;
};

State& state() {
    static State s;
    return s;
}

// Counts one call and answers SQLITE_OK, or the result code when this call is to fail.
int charge(FileOp op) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::uint64_t* counter = op == FileOp::read    ? &s.counts.reads
                             : op == FileOp::write ? &s.counts.writes
                             : op == FileOp::sync  ? &s.counts.syncs
                                                   : &s.counts.truncates;
    std::uint64_t n = ++*counter;
    if (!s.armed || s.fault.op != op) return SQLITE_OK;
    bool hit = s.fault.mode == FaultMode::persistent ? n >= s.fault.nth : n == s.fault.nth;
    if (!hit) return SQLITE_OK;
    ++s.injected;
    return s.fault.result;
}

// Our file comes first; the underlying VFS's file lives right behind it, in the same allocation.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
    Unsynced* unsynced;  // set in power-loss mode
    bool owns_unsynced;  // a file without a name keeps its changes to itself
};

sqlite3_vfs* real_vfs();

sqlite3_file* real(sqlite3_file* f) {
    return reinterpret_cast<FaultFile*>(f)->real;
}
const sqlite3_io_methods* real_methods(sqlite3_file* f) {
    return real(f)->pMethods;
}

Unsynced* unsynced(sqlite3_file* f) {
    return reinterpret_cast<FaultFile*>(f)->unsynced;
}

// Unsynced changes are shared state of the process; every use holds the lock.
std::unique_lock<std::mutex> lock_state() {
    return std::unique_lock(state().mutex);
}

int f_close(sqlite3_file* f) {
    auto* self = reinterpret_cast<FaultFile*>(f);
    if (self->owns_unsynced) delete self->unsynced;
    return real_methods(f)->xClose(real(f));
}

int f_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    if (int rc = charge(FileOp::read); rc != SQLITE_OK) return rc;
    int rc = real_methods(f)->xRead(real(f), buf, amount, offset);
    Unsynced* u = unsynced(f);
    if (!u || (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)) return rc;
    // A short read has zero-filled the rest; the changes may reach further than the disk's file.
    sqlite3_int64 disk_size = 0;
    if (int size_rc = real_methods(f)->xFileSize(real(f), &disk_size); size_rc != SQLITE_OK) return size_rc;
    auto guard = lock_state();
    auto* bytes = static_cast<std::uint8_t*>(buf);
    u->overlay(bytes, amount, offset);
    sqlite3_int64 size = u->size_over(disk_size);
    if (offset + amount <= size) return SQLITE_OK;
    sqlite3_int64 valid = std::max<sqlite3_int64>(size - offset, 0);
    std::memset(bytes + valid, 0, static_cast<std::size_t>(amount - valid));
    return SQLITE_IOERR_SHORT_READ;
}

int f_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    if (int rc = charge(FileOp::write); rc != SQLITE_OK) return rc;
    if (Unsynced* u = unsynced(f)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buf);
        auto guard = lock_state();
        u->changes.push_back({offset, std::vector<std::uint8_t>(bytes, bytes + amount), false});
        return SQLITE_OK;
    }
    return real_methods(f)->xWrite(real(f), buf, amount, offset);
}

int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int rc = charge(FileOp::truncate); rc != SQLITE_OK) return rc;
    if (Unsynced* u = unsynced(f)) {
        auto guard = lock_state();
        u->changes.push_back({size, {}, true});
        return SQLITE_OK;
    }
    return real_methods(f)->xTruncate(real(f), size);
}

// A sync that succeeds puts the file's changes on disk, in the order they were made.
int flush_unsynced(sqlite3_file* f, Unsynced& u) {
    auto guard = lock_state();
    for (const PendingChange& c : u.changes) {
        int rc = c.truncate ? real_methods(f)->xTruncate(real(f), c.offset)
                            : real_methods(f)->xWrite(real(f), c.data.data(), static_cast<int>(c.data.size()),
                                                      c.offset);
        if (rc != SQLITE_OK) return rc;
    }
    u.changes.clear();
    return SQLITE_OK;
}

bool real_syncs() {
    std::lock_guard lock(state().mutex);
    return state().real_syncs;
}

int f_sync(sqlite3_file* f, int flags) {
    if (int rc = charge(FileOp::sync); rc != SQLITE_OK) return rc;
    if (Unsynced* u = unsynced(f)) {
        if (int rc = flush_unsynced(f, *u); rc != SQLITE_OK) return rc;
    }
    return real_syncs() ? real_methods(f)->xSync(real(f), flags) : SQLITE_OK;
}

int f_file_size(sqlite3_file* f, sqlite3_int64* size) {
    int rc = real_methods(f)->xFileSize(real(f), size);
    if (Unsynced* u = unsynced(f); u && rc == SQLITE_OK) {
        auto guard = lock_state();
        *size = u->size_over(*size);
    }
    return rc;
}
int f_lock(sqlite3_file* f, int level) {
    return real_methods(f)->xLock(real(f), level);
}
int f_unlock(sqlite3_file* f, int level) {
    return real_methods(f)->xUnlock(real(f), level);
}
int f_check_reserved(sqlite3_file* f, int* out) {
    return real_methods(f)->xCheckReservedLock(real(f), out);
}
int f_file_control(sqlite3_file* f, int op, void* arg) {
    return real_methods(f)->xFileControl(real(f), op, arg);
}
int f_sector_size(sqlite3_file* f) {
    return real_methods(f)->xSectorSize(real(f));
}
int f_device(sqlite3_file* f) {
    return real_methods(f)->xDeviceCharacteristics(real(f));
}

// Shared memory (the -shm index of WAL mode) and memory mapping pass straight through: they are
// not file calls that a disk can fail in the ways we sweep. (A power loss empties the index too;
// the next connection to open the database rebuilds it from the WAL, as after a crash.)
int f_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
    return real_methods(f)->xShmMap(real(f), page, page_size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_methods(f)->xShmLock(real(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) {
    real_methods(f)->xShmBarrier(real(f));
}
int f_shm_unmap(sqlite3_file* f, int delete_flag) {
    return real_methods(f)->xShmUnmap(real(f), delete_flag);
}
int f_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    // A mapping would show the disk's bytes without the unsynced changes: SQLite reads instead.
    if (unsynced(f)) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return real_methods(f)->xFetch(real(f), offset, amount, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real_methods(f)->xUnfetch(real(f), offset, p);
}

// One table per method-table version: SQLite calls only the methods that the version it reads
// announces, so each wrapped file announces exactly the version of the file it wraps.
constexpr sqlite3_io_methods methods_of_version(int version) {
    return sqlite3_io_methods{
        version,    f_close,       f_read,           f_write,        f_truncate,    f_sync,   f_file_size,
        f_lock,     f_unlock,      f_check_reserved, f_file_control, f_sector_size, f_device, f_shm_map,
        f_shm_lock, f_shm_barrier, f_shm_unmap,      f_fetch,        f_unfetch,
    };
}
constexpr sqlite3_io_methods methods_by_version[] = {methods_of_version(1), methods_of_version(2),
                                                     methods_of_version(3)};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = reinterpret_cast<FaultFile*>(file);
    self->real = reinterpret_cast<sqlite3_file*>(self + 1);
    self->base.pMethods = nullptr;
    self->unsynced = nullptr;
    self->owns_unsynced = false;
    int rc = real_vfs()->xOpen(real_vfs(), name, self->real, flags, out_flags);
    if (rc == SQLITE_OK) {
        auto guard = lock_state();
        if (state().power_loss) {
            if (name) {
                auto& slot = state().unsynced[name];
                if (!slot) slot = std::make_unique<Unsynced>();
                self->unsynced = slot.get();
            } else {
                self->unsynced = new Unsynced();
                self->owns_unsynced = true;
            }
        }
    }
    // SQLite closes a file whose methods are set even when the open failed, so ours mirror the
    // real file's.
    if (const sqlite3_io_methods* m = self->real->pMethods) {
        int version = m->iVersion < 1 ? 1 : m->iVersion > 3 ? 3 : m->iVersion;
        self->base.pMethods = &methods_by_version[version - 1];
    }
    return rc;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    {
        auto guard = lock_state();
        if (auto it = state().unsynced.find(name); it != state().unsynced.end()) it->second->changes.clear();
    }
    return real_vfs()->xDelete(real_vfs(), name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return real_vfs()->xAccess(real_vfs(), name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return real_vfs()->xFullPathname(real_vfs(), name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) {
    return real_vfs()->xDlOpen(real_vfs(), name);
}
void v_dl_error(sqlite3_vfs*, int n, char* out) {
    real_vfs()->xDlError(real_vfs(), n, out);
}
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return real_vfs()->xDlSym(real_vfs(), handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) {
    real_vfs()->xDlClose(real_vfs(), handle);
}
int v_randomness(sqlite3_vfs*, int n, char* out) {
    return real_vfs()->xRandomness(real_vfs(), n, out);
}
int v_sleep(sqlite3_vfs*, int micros) {
    return real_vfs()->xSleep(real_vfs(), micros);
}
int v_current_time(sqlite3_vfs*, double* out) {
    return real_vfs()->xCurrentTime(real_vfs(), out);
}
int v_last_error(sqlite3_vfs*, int n, char* out) {
    return real_vfs()->xGetLastError(real_vfs(), n, out);
}
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
    return real_vfs()->xCurrentTimeInt64(real_vfs(), out);
}
int v_set_syscall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
    return real_vfs()->xSetSystemCall(real_vfs(), name, p);
}
sqlite3_syscall_ptr v_get_syscall(sqlite3_vfs*, const char* name) {
    return real_vfs()->xGetSystemCall(real_vfs(), name);
}
const char* v_next_syscall(sqlite3_vfs*, const char* name) {
    return real_vfs()->xNextSystemCall(real_vfs(), name);
}

// Captured once, before ours is registered, so that it is never ours.
sqlite3_vfs* real_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

}  // namespace

std::uint64_t FileOpCounts::of(FileOp op) const {
    switch (op) {
        case FileOp::read:
            return reads;
        case FileOp::write:
            return writes;
        case FileOp::sync:
            return syncs;
        case FileOp::truncate:
            return truncates;
    }
    return 0;
}

bool register_fault_vfs() {
    static const bool registered = [] {
        sqlite3_vfs* under = real_vfs();
        if (!under) return false;
        static sqlite3_vfs vfs{
            under->iVersion,
            static_cast<int>(sizeof(FaultFile)) + under->szOsFile,
            under->mxPathname,
            nullptr,
            fault_vfs_name,
            nullptr,
            v_open,
            v_delete,
            v_access,
            v_full_pathname,
            v_dl_open,
            v_dl_error,
            v_dl_sym,
            v_dl_close,
            v_randomness,
            v_sleep,
            v_current_time,
            v_last_error,
            v_current_time64,
            v_set_syscall,
            v_get_syscall,
            v_next_syscall,
        };
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

std::string fault_vfs_uri(const std::filesystem::path& file) {
    register_fault_vfs();
    // The few characters that would end the path part of the URI or start an escape.
    std::string uri = "file:";
    for (char c : std::filesystem::absolute(file).string()) {
        if (c == '%' || c == '?' || c == '#') {
            static constexpr char digits[] = "0123456789ABCDEF";
            uri += '%';
            uri += digits[static_cast<unsigned char>(c) >> 4];
            uri += digits[static_cast<unsigned char>(c) & 0x0f];
        } else {
            uri += c;
        }
    }
    return uri + "?vfs=" + fault_vfs_name;
}

FileOpCounts file_op_counts() {
    std::lock_guard lock(state().mutex);
    return state().counts;
}

void reset_file_op_counts() {
    std::lock_guard lock(state().mutex);
    state().counts = {};
}

void arm_fault(const Fault& fault) {
    std::lock_guard lock(state().mutex);
    state().counts = {};
    state().fault = fault;
    state().armed = true;
    state().injected = 0;
}

void disarm_fault() {
    std::lock_guard lock(state().mutex);
    state().armed = false;
}

void set_power_loss_mode(bool on) {
    std::lock_guard lock(state().mutex);
    state().power_loss = on;
}

void set_real_syncs(bool on) {
    std::lock_guard lock(state().mutex);
    state().real_syncs = on;
}

std::uint64_t injected_failures() {
    std::lock_guard lock(state().mutex);
    return state().injected;
}

}  // namespace quorvel::testing
