#pragma once
// The few file operations whose failures the program must tell apart (the database key file, the
// cloud session file and its replacement, the pairing timing log). Paths are whole paths; texts of
// failures are the file system's own.
//
// What a backend must do:
// - exists(path): true when the file's metadata can be read; any failure counts as absent.
// - read_file(path): the whole content, or the file system's error.
// - create_new(path): creates the file for writing only when no file of that name exists (an
//   existing file is never opened or truncated); shared for reading, writing and deletion.
// - NewFile::write(bytes): writes all bytes at the current end; NewFile::flush(): makes what was
//   written durable (on disk, not only in the system's cache). Dropping the handle closes the file;
//   a failure to close is not reported.
// - create_or_truncate(path): opens the file for writing from its start, creating it when missing
//   and emptying it when present; a symbolic link in its place is refused, not followed. Shared
//   like create_new; a new file is private to the user.
// - append_to(path): opens the file for writing at its end, creating it (private to the user) when
//   missing; other readers, writers and deleters may share it.
// - rename_over(from, to): gives `from` the name `to` in one step, replacing a file of that name;
//   the folder's entry is durable once it returns.
// - file_size(path): the file's size in bytes, or nothing when its metadata cannot be read.
// - remove_file(path): deletes one file.
// - create_directories(path): creates the folder and every missing parent, each the current user's
//   alone; an existing folder is fine and left as it is.
// - create_new creates the file as the current user's alone, whatever the process's file-creation
//   mask.
// - make_private(folder): makes the folder and every file directly in it the current user's alone,
//   as the program's own data folder must be (where the system has modes: 0700 and 0600); symbolic
//   links and what they name are left as they are.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "quorvel/support/bytes.hpp"
#include "quorvel/support/error.hpp"

namespace quorvel::platform {

class NewFile {
  public:
    virtual ~NewFile() = default;
    virtual Status write(ByteView bytes) = 0;
    virtual Status flush() = 0;
};

class Files {
  public:
    virtual ~Files() = default;
    virtual bool exists(const std::filesystem::path& path) = 0;
    virtual Result<Bytes> read_file(const std::filesystem::path& path) = 0;
    virtual Result<std::unique_ptr<NewFile>> create_new(const std::filesystem::path& path) = 0;
    virtual Result<std::unique_ptr<NewFile>> create_or_truncate(const std::filesystem::path& path) = 0;
    virtual Result<std::unique_ptr<NewFile>> append_to(const std::filesystem::path& path) = 0;
    virtual Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual std::optional<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
    virtual Status remove_file(const std::filesystem::path& path) = 0;
    virtual Status create_directories(const std::filesystem::path& path) = 0;
    virtual Status make_private(const std::filesystem::path& folder) = 0;
};

}  // namespace quorvel::platform
