/*
 * Starts programs with posix_spawnp, connects their standard streams to pipes or a log, and reaps
 * them through a pidfd so that a wait can have a deadline. run_program feeds the input and drains
 * both outputs in one poll loop, then collects the exit status under the same deadline. Child
 * instead leaves the program running and holds its pid, which is -1 once the program is reaped,
 * and ends it with SIGTERM before resorting to SIGKILL. Pipe ends are closed by hand, since Pipe
 * has no destructor.
 */
#include "platform/linux/x11/testing/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quorvel::x11::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies made
        // for descriptors 0 to 2 lose the flag. A child that held the write end of its own input
        // would never see that input end.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = fds[0];
        write = fds[1];
    }
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the child to end, at most until `deadline`; true when it did (its status in `status`).
bool reap(pid_t pid, Clock::time_point deadline, int* status) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    while (true) {
        // Tried before the deadline check, so a child that has already ended is reaped even with
        // no time left.
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid) break;
        // Rounded up: 0.4 ms left becomes 1 rather than 0, which would end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (done < 0 || left <= 0) {
            close(fd);
            return false;
        }
        pollfd ended{fd, POLLIN, 0};
        poll(&ended, 1, static_cast<int>(left));
    }
    close(fd);
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds limit) {
    ProgramResult result;
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    pid_t pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in.read);
    // While the parent held the write ends, reading the outputs would never reach end of file.
    close_fd(out.write);
    close_fd(err.write);
    if (pid < 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        result.err = "cannot start " + argv[0];
        return result;
    }
    // A blocking write could deadlock with a child that is itself blocked on output nobody is
    // reading.
    fcntl(in.write, F_SETFL, O_NONBLOCK);
    const auto deadline = Clock::now() + limit;
    std::size_t written = 0;
    if (input.empty()) close_fd(in.write);
    // Only end of file on both outputs ends the loop before the limit, so a descendant that keeps
    // one open holds it until then.
    while (out.read >= 0 || err.read >= 0) {
        pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        poll(fds, 3, static_cast<int>(left));
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out.read : err.read;
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                close_fd(fd);
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // If one write takes 65536 of 100000 bytes, the next offers the remaining 34464 from
            // offset 65536.
            ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) close_fd(in.write);
        }
    }
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    int status = 0;
    // Closed outputs do not prove that the program ended, so it still has to be reaped. On a
    // timeout the output read so far is kept.
    if (result.timed_out || !reap(pid, deadline, &status)) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Child Child::start(const std::vector<std::string>& argv, std::string_view input, const std::string& log,
                   int keep_fd) {
    Pipe in;
    int log_fd =
        open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Moved high first, so the descriptor-3 slot of the child is never the same number.
    int kept = keep_fd >= 0 ? fcntl(keep_fd, F_DUPFD_CLOEXEC, 10) : -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
    if (kept >= 0) posix_spawn_file_actions_adddup2(&actions, kept, 3);
    Child child;
    child.pid_ = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in.read);
    close_fd(log_fd);
    close_fd(kept);
    write_all(in.write, input);
    close_fd(in.write);
    return child;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    stop();
}

bool Child::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (!reap(pid_, Clock::now() + limit, &status)) return false;
    // The system can reuse a reaped pid, so stop() must not signal it later.
    pid_ = -1;
    return true;
}

void Child::stop() {
    // With a pid of -1, kill would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!reap(pid_, Clock::now() + std::chrono::seconds(2), &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

}  // namespace quorvel::x11::testing
