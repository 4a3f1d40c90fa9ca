#pragma once
// A VFS for tests that sits on the default one and counts, and on request fails, the file
// operations of every connection opened through it. The files stay ordinary files (main database,
// -wal, -shm), so a plain connection can open them afterwards and see what a fault left behind.
// Its state is process-wide: one sweep at a time.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::testing {

inline constexpr const char* fault_vfs_name = "quorvel-fault";

enum class FileOp { read, write, sync, truncate };

// What happens after the first injected failure: only that call fails (a hiccup), or every later
// call of the same kind fails too (a disk that is gone or full for good).
enum class FaultMode { transient, persistent };

struct Fault {
    FileOp op = FileOp::write;
    std::uint64_t nth = 1;  // 1-based, counted from arm_fault
    int result = SQLITE_IOERR_WRITE;
    FaultMode mode = FaultMode::transient;
};

struct FileOpCounts {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t syncs = 0;
    std::uint64_t truncates = 0;
    std::uint64_t of(FileOp op) const;
};

// Registers the VFS once (later calls do nothing); it never becomes the default. False when
// SQLite refused it.
bool register_fault_vfs();

// The URI that opens `file` through this VFS (with SQLITE_OPEN_URI); registers the VFS.
std::string fault_vfs_uri(const std::filesystem::path& file);

// Calls made through the VFS since the last reset or arm_fault.
FileOpCounts file_op_counts();
void reset_file_op_counts();

// Resets the counts and fails from the `nth` call of the fault's kind on.
void arm_fault(const Fault& fault);
void disarm_fault();
// Calls failed since the last arm_fault.
std::uint64_t injected_failures();

// Whether a sync that does not fail reaches the disk (the default). Tests that lose no power can
// skip them and still count and fail them.
void set_real_syncs(bool on);

// Power-loss mode, for files opened while it is on: writes and truncations wait in this process's
// memory until a sync of their file succeeds, which puts them on disk in order (reads see them all
// the while). A process killed in this mode leaves on disk only what it synced, as a power loss
// leaves a disk whose cache was emptied: every write not yet synced at the kill is dropped.
void set_power_loss_mode(bool on);

}  // namespace quorvel::testing
