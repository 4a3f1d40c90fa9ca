/*
 * Backs the platform interfaces with direct POSIX calls, plus GLib for UTF-8 checks and link
 * launching. Failures from system calls mostly pass through one helper that turns errno into an
 * Error, so a missing file can be told from other I/O trouble. The three ways of opening a file
 * for writing share one handle class, which owns the descriptor and closes it when destroyed.
 * Callers who need data to survive a crash write, then flush, and after a replacement rely on the
 * rename to flush the target folder. A started thread receives its name and body through a heap
 * object whose ownership passes to it.
 */
#include "platform/linux/posix_services.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorvel::linux_desktop {

namespace {

// Takes the code as a value because later calls can overwrite errno; callers that close or unlink
// first save it beforehand. ENOENT alone becomes not_found, so a missing parent folder is reported
// that way too.
std::unexpected<Error> errno_failure(const std::string& what, int code) {
    ErrorKind kind = code == ENOENT ? ErrorKind::not_found : ErrorKind::io;
    return fail(what + ": " + std::strerror(code), kind);
}

// A relative HOME is refused like an unset one, since paths built on it would depend on the
// working directory.
Result<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home);
    return fail("The home folder is unknown (HOME is not set)");
}

// The fallback is relative to the home folder, and HOME is consulted only when the variable gives
// no absolute path. With XDG_DATA_HOME unset and HOME=/home/u, ".local/share" gives
// /home/u/.local/share.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return std::filesystem::path(value);
    auto home = home_folder();
    if (!home) return home;
    return *home / fallback;
}

// Makes a changed entry of the folder durable.
void flush_folder(const std::filesystem::path& folder) {
    // Best effort: a folder that cannot be opened or flushed is not reported to the caller.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Sole owner of the descriptor from construction on; code that creates one must not close the fd
// itself.
class PosixNewFile final : public platform::NewFile {
  public:
    PosixNewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~PosixNewFile() override { ::close(fd_); }
    Status write(ByteView bytes) override {
        std::size_t done = 0;
        // write() may take only part of the buffer, so the loop continues from what was accepted:
        // if 4096 of 10000 bytes go through, the next call offers the remaining 5904. After a
        // failure the bytes already written stay in the file.
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno_failure("Cannot write " + path_.string(), errno);
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    Status flush() override {
        // The contents go to disk before the folder entry, so a durable name does not point at
        // data that was never flushed.
        if (::fsync(fd_) != 0) return errno_failure("Cannot flush " + path_.string(), errno);
        // The new name must survive a crash too, so the folder's entry is flushed as well.
        flush_folder(path_.parent_path());
        return {};
    }

  private:
    int fd_;
    std::filesystem::path path_;
};

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string, and a
// read error ends the loop with whatever was collected so far.
std::optional<std::string> read_small_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    // Such files are a few hundred bytes; a larger one is cut at 64 KiB rather than read whole.
    while (out.size() < 65536) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A query that was answered when it started.
class AnsweredChassisQuery final : public platform::ChassisQuery {
  public:
    // Nothing runs in the background, so repeated polls return the same answer and stop() has
    // nothing to cancel.
    explicit AnsweredChassisQuery(Poll answer) : answer_(std::move(answer)) {}
    Poll poll() override { return answer_; }
    void stop() override {}

  private:
    Poll answer_;
};

class PosixThread final : public platform::Thread {
  public:
    explicit PosixThread(pthread_t thread) : thread_(thread) {}
    ~PosixThread() override {
        // A pthread must be joined or detached exactly once, or its resources stay allocated.
        // Destroying the handle without join() therefore lets the thread run on, and whatever its
        // body uses must outlive it.
        if (!joined_) pthread_detach(thread_);
    }
    void join() override {
        // Joining the same pthread twice is undefined, so a second call returns at once.
        if (joined_) return;
        pthread_join(thread_, nullptr);
        joined_ = true;
    }

  private:
    pthread_t thread_;
    bool joined_ = false;
};

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* raw) {
    // Takes over the object that start() released, so name and body are freed when the thread
    // function returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // The system keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

Result<std::filesystem::path> xdg_data_home() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> xdg_config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::string> LinuxSystem::device_name() {
    // The zeroed buffer has one byte more than gethostname() is told about, so the text stays
    // terminated even if the name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    std::string text(name);
    // Host names are plain bytes to the kernel; one that is not valid UTF-8 is treated as no name.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

std::string LinuxSystem::storage_protection() {
    // The store's key is sealed under a wrapping key that the Secret Service keeps; the settings page
    // shows this beside "本地数据保护" in one short line.
    return "SQLCipher 4 · Secret Service";
}

Result<std::filesystem::path> LinuxSystem::app_data_folder(std::string_view identifier) {
    auto base = xdg_data_home();
    if (!base) return base;
    // Only builds the path; the folder is not created here.
    return *base / identifier;
}

std::optional<std::string> LinuxSystem::os_release() {
    // The second path is tried only when the first cannot be opened; an empty /etc/os-release
    // still counts as an answer.
    if (auto text = read_small_file("/etc/os-release")) return text;
    return read_small_file("/usr/lib/os-release");
}

Result<std::unique_ptr<platform::ChassisQuery>> LinuxSystem::start_chassis_query() {
    using Poll = platform::ChassisQuery::Poll;
    auto text = read_small_file("/sys/class/dmi/id/chassis_type");
    // An unreadable file does not fail this call: it yields a query whose poll() reports the
    // failed state. The text is handed on as read, without trimming.
    Poll answer = text ? Poll{Poll::State::done, std::move(*text)} : Poll{Poll::State::failed, {}};
    return std::make_unique<AnsweredChassisQuery>(std::move(answer));
}

bool PosixFiles::exists(const std::filesystem::path& path) {
    struct stat st {};
    // stat() follows symbolic links, so a dangling link counts as absent, as does a path that
    // cannot be reached.
    return ::stat(path.c_str(), &st) == 0;
}

Result<Bytes> PosixFiles::read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_failure("Cannot open " + path.string(), errno);
    Bytes out;
    std::uint8_t buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's code is kept first.
            int code = errno;
            ::close(fd);
            return errno_failure("Cannot read " + path.string(), code);
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

Result<std::unique_ptr<platform::NewFile>> PosixFiles::create_new(const std::filesystem::path& path) {
    // O_EXCL makes creation fail if the name is taken, even by a symbolic link, so an existing
    // file is never reused.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_failure("Cannot create " + path.string(), errno);
    auto file = std::make_unique<PosixNewFile>(fd, path);
    // The umask may have taken bits of the mode away; nobody else has the file open yet.
    if (::fchmod(fd, 0600) != 0) {
        int code = errno;
        // Resetting the handle closes the descriptor before the half-made file is removed.
        file.reset();
        ::unlink(path.c_str());
        return errno_failure("Cannot create " + path.string(), code);
    }
    return file;
}

Result<std::unique_ptr<platform::NewFile>> PosixFiles::create_or_truncate(const std::filesystem::path& path) {
    // The mode applies only when the file is created; an existing one is emptied and keeps its
    // permissions. O_NOFOLLOW refuses a symbolic link as the last path component.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_failure("Cannot open " + path.string(), errno);
    return std::make_unique<PosixNewFile>(fd, path);
}

Result<std::unique_ptr<platform::NewFile>> PosixFiles::append_to(const std::filesystem::path& path) {
    // With O_APPEND the kernel moves to the current end before each write, so existing content is
    // kept even if another handle has extended the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno_failure("Cannot open " + path.string(), errno);
    return std::make_unique<PosixNewFile>(fd, path);
}

Status PosixFiles::rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename() replaces an existing target in one step, so readers see the old or the new file.
    // Both paths must lie on the same filesystem.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return errno_failure("Cannot rename " + from.string(), errno);
    flush_folder(to.parent_path());
    return {};
}

std::optional<std::uint64_t> PosixFiles::file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Status PosixFiles::remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return errno_failure("Cannot remove " + path.string(), errno);
    return {};
}

Status PosixFiles::create_directories(const std::filesystem::path& path) {
    std::filesystem::path current;
    // Walks from the root down, one mkdir per component: /a/b tries "/", "/a", then "/a/b".
    // Folders already there keep their mode; only those made here get 0700.
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The umask may have taken bits of the mode away.
            if (::chmod(current.c_str(), 0700) != 0)
                return errno_failure("Cannot create the folder " + current.string(), errno);
            continue;
        }
        // EEXIST also comes back when the name is a plain file. In mid-path the next mkdir then
        // fails; at the end the stat below catches it.
        if (errno == EEXIST) continue;
        return errno_failure("Cannot create the folder " + current.string(), errno);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Not a folder: " + path.string(), ErrorKind::io);
    return {};
}

Status PosixFiles::make_private(const std::filesystem::path& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) return errno_failure("Cannot open the folder " + folder.string(), errno);
    DIR* entries = ::fdopendir(dir);
    if (!entries) {
        // fdopendir() takes over the descriptor only on success, so here it must still be closed
        // by hand.
        int code = errno;
        ::close(dir);
        return errno_failure("Cannot read the folder " + folder.string(), code);
    }
    Status outcome;
    // A null name means the folder itself, otherwise an entry in it. Subfolders, links and special
    // files are left alone, which also skips "." and "..". A failed chmod does not stop the pass;
    // the first failure is kept and returned at the end.
    auto restrict_to = [&](int fd, const char* name, mode_t mode) {
        struct stat st {};
        const bool self = name == nullptr;
        if ((self ? ::fstat(fd, &st) : ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW)) != 0) return;
        if (self ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
        // The comparison includes the setuid, setgid and sticky bits, so a file at 04600 is still
        // reset to 0600.
        if ((st.st_mode & 07777) == mode) return;
        if ((self ? ::fchmod(fd, mode) : ::fchmodat(fd, name, mode, 0)) == 0) return;
        const int code = errno;
        if (outcome) {
            auto path = self ? folder : folder / name;
            outcome = errno_failure("Cannot make " + path.string() + " private", code);
        }
    };
    restrict_to(dir, nullptr, 0700);
    while (dirent* entry = ::readdir(entries)) restrict_to(dir, entry->d_name, 0600);
    ::closedir(entries);  // closes `dir` too
    return outcome;
}

Result<std::unique_ptr<platform::Thread>> PosixThreads::start(const platform::ThreadSpec& spec,
                                                              std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Zero keeps the system's default stack size; smaller requests are raised to the minimum,
    // because pthreads rejects them.
    if (spec.stack_bytes > 0)
        pthread_attr_setstacksize(&attr, std::max<std::size_t>(spec.stack_bytes, PTHREAD_STACK_MIN));
    auto start = std::make_unique<ThreadStart>(ThreadStart{spec.name, std::move(body)});
    pthread_t thread;
    // pthread_create() returns its error code instead of setting errno. On failure the unique_ptr
    // still owns the start data and frees it.
    int code = pthread_create(&thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (code != 0) return fail(std::string("Cannot start a thread: ") + std::strerror(code));
    (void)start.release();  // the thread owns it now
    return std::make_unique<PosixThread>(thread);
}

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The value counts from the steady clock's own epoch and is meaningful only against other values
// from here, such as a wait_until() deadline.
platform::Clock::Duration SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void SystemClock::sleep_for(Duration duration) {
    if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

// The deadline is a point on the monotonic_now() scale, not a length of time, so wall-clock
// changes do not move it. Wake-ups can be spurious; the caller must recheck its condition under
// the lock.
std::cv_status SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                       Duration deadline) {
    return cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline));
}

Status DesktopUrlOpener::open(std::string_view url) {
    GError* error = nullptr;
    // GIO needs a terminated string, which a string_view does not promise.
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error ? error->message : "the desktop refused the link";
        g_clear_error(&error);
        return fail(message);
    }
    return {};
}

}  // namespace quorvel::linux_desktop
