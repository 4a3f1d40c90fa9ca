/*
 * Decides by a non-blocking flock on one lock file whether a launch becomes the primary instance
 * or passes its arguments to the process that holds the lock. The primary binds a UNIX stream
 * socket and runs accept_launches on a thread of its own, which serves one connection at a time
 * through serve_peer. A later launch runs hand_over, which sends one encoded message and waits for
 * a one-byte acknowledgement. Both ends check the peer's uid and move their bytes through
 * transfer. The lock must be taken before the socket path is touched, and the thread must be
 * joined before the descriptors are closed.
 */
#include "platform/linux/socket_single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/linux/instance_message.hpp"

namespace quorvel::linux_desktop {

namespace {

using namespace std::chrono_literals;

// One deadline covers header, body and acknowledgement together, since launches are served one
// after another and a silent peer would hold up those behind it.
constexpr auto peer_time_limit = 2s;
constexpr char ack = 1;

std::unexpected<Error> socket_failure(const std::string& what) {
    return fail(what + ": " + std::strerror(errno));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, a path of 107
    // bytes passes and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path)
        return fail("The runtime folder's path is too long for a socket");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads or writes all bytes before the deadline; false on anything else.
bool transfer(int fd, std::uint8_t* data, std::size_t size, bool reading,
              std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        // Rounded down to whole milliseconds, so with less than 1 ms left this is 0 and the
        // transfer gives up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // A signal only restarts the loop; the time left is computed anew, so interruptions do not
        // push the deadline back.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // MSG_NOSIGNAL turns a peer that has gone into a false result instead of a SIGPIPE, which
        // would end the process. A read of 0 bytes means that the peer closed early and fails as
        // well.
        ssize_t n = reading ? ::recv(fd, data + done, size - done, 0)
                            : ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The uid comes from the kernel, not from anything the peer sends. A failed lookup counts as a
// foreign user.
bool peer_is_own_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::getuid();
}

// One launch: checked, bounded, then handed to the main thread; the acknowledgement tells the
// launch that it may end.
void serve_peer(int fd, platform::Shell& shell,
                const std::shared_ptr<platform::SecondInstanceHandler>& handler) {
    auto deadline = std::chrono::steady_clock::now() + peer_time_limit;
    if (!peer_is_own_user(fd)) return;
    Bytes header(instance_header_size);
    if (!transfer(fd, header.data(), header.size(), true, deadline)) return;
    auto size = instance_body_size(header);
    if (!size) return;
    Bytes body(*size);
    if (!transfer(fd, body.data(), body.size(), true, deadline)) return;
    auto message = decode_instance_body(body);
    if (!message) return;
    // The closure owns the message and a share of the handler, so it depends neither on this stack
    // frame nor on the listening thread.
    auto posted = shell.post_to_main(
        [handler, message = std::move(*message)] { (*handler)(message.arguments, message.working_folder); });
    // Without an acknowledgement the launch reports an error instead of ending as handed over. The
    // acknowledgement means that the message was posted, not that the handler has run.
    if (!posted) return;
    std::uint8_t reply = ack;
    (void)transfer(fd, &reply, 1, false, deadline);
}

void accept_launches(int listen_fd, platform::Shell* shell,
                     std::shared_ptr<platform::SecondInstanceHandler> handler) {
    pthread_setname_np(pthread_self(), "single-instance");
    while (true) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED concerns one connection that ended before it was accepted; the
            // listening socket still works.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EINVAL || errno == EBADF) return;  // shut down: the instance ends
            std::this_thread::sleep_for(100ms);             // out of descriptors: wait rather than spin
            continue;
        }
        // serve_peer leaves fd open on each of its returns; the one close below covers them all.
        serve_peer(fd, *shell, handler);
        ::close(fd);
    }
}

Result<platform::InstanceClaim> hand_over(const std::filesystem::path& socket_path,
                                          const InstanceMessage& message) {
    auto encoded = encode_instance_message(message);
    if (!encoded) return std::unexpected(encoded.error());
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    // The instance may be between taking the lock and listening: try for a moment.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // A failed connect is tried again every 50 ms with a new socket. Once connected there is no
    // second try: the message may have been posted even though the acknowledgement was lost, and
    // sending it again could run the handler twice.
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return socket_failure("Cannot create a socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            // Longer than the 2 s the instance grants one peer, so a launch queued behind a slow
            // one can still be served.
            auto io_deadline = std::chrono::steady_clock::now() + 5s;
            std::uint8_t reply = 0;
            bool ok = peer_is_own_user(fd) &&
                      transfer(fd, encoded->data(), encoded->size(), false, io_deadline) &&
                      transfer(fd, &reply, 1, true, io_deadline) && reply == ack;
            ::close(fd);
            if (ok) return platform::InstanceClaim::handed_over;
            return fail("The running instance of Quorvel did not take this launch");
        }
        // Saved before close() can overwrite errno.
        int code = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(std::string("Cannot reach the running instance of Quorvel: ") + std::strerror(code));
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

SocketSingleInstance::SocketSingleInstance(platform::Shell& shell, std::string identifier)
    : shell_(shell), identifier_(std::move(identifier)) {}

SocketSingleInstance::~SocketSingleInstance() {
    // The instance ends as a process would, before the shell its listening thread posts to goes.
    release();
}

// The order matters. shutdown() wakes the thread out of accept4, and join() waits for an exchange
// in progress to end; only then is the descriptor closed, so its number cannot be reused under the
// thread. The lock goes last: while it is held, no other instance can bind a new socket at the
// path that unlink() removes. Descriptors return to -1, so a second call does nothing.
void SocketSingleInstance::release() {
    if (listener_.joinable()) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        listener_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
        listen_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

Result<std::filesystem::path> SocketSingleInstance::runtime_folder(const std::string& identifier) {
    std::filesystem::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is taken; an unset, empty or relative value leads to /tmp, where the
    // uid in the name keeps users apart.
    if (runtime && runtime[0] == '/') {
        folder = std::filesystem::path(runtime) / identifier;
    } else {
        folder = std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return socket_failure("Cannot create the runtime folder " + folder.string());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR. The mask 077 covers group
    // and others: 0700 passes, 0750 leaves 050 and is refused.
    if (::lstat(folder.c_str(), &st) != 0)
        return socket_failure("Cannot inspect the runtime folder " + folder.string());
    // Another user could have made it first in a shared /tmp; such a folder is never used.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("The runtime folder " + folder.string() + " is not a private folder of this user");
    return folder;
}

Result<platform::InstanceClaim> SocketSingleInstance::claim(
    const std::vector<std::string>& arguments, const std::string& working_folder,
    platform::SecondInstanceHandler on_second_instance) {
    auto folder = runtime_folder(identifier_);
    if (!folder) return std::unexpected(folder.error());
    auto lock_path = *folder / "instance.lock";
    auto socket_path = *folder / "instance.socket";
    // A flock belongs to the open file description, which child processes share; O_CLOEXEC keeps a
    // program started from here from holding the lock after this process ends.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return socket_failure("Cannot open " + lock_path.string());
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        ::close(lock_fd_);
        lock_fd_ = -1;
        // EWOULDBLOCK alone means that someone else holds the lock; only then is there an instance
        // to hand over to.
        if (code != EWOULDBLOCK)
            return fail("Cannot lock " + lock_path.string() + ": " + std::strerror(code));
        return hand_over(socket_path, InstanceMessage{arguments, working_folder});
    }

    // The lock is ours, so a socket file left there belongs to an instance that has ended.
    ::unlink(socket_path.c_str());
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return socket_failure("Cannot create a socket");
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        // The text is built before close(), which may change errno.
        auto failure = socket_failure("Cannot listen on " + socket_path.string());
        ::close(listen_fd_);
        listen_fd_ = -1;
        return failure;
    }
    auto handler = std::make_shared<platform::SecondInstanceHandler>(std::move(on_second_instance));
    socket_path_ = socket_path;
    // The thread gets copies of the descriptor and the handler's pointer and the shell's address,
    // so it reads no member of this object.
    listener_ = std::thread(accept_launches, listen_fd_, &shell_, std::move(handler));
    return platform::InstanceClaim::primary;
}

}  // namespace quorvel::linux_desktop
