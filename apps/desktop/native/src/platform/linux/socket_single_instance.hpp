#pragma once
// One instance per user: a folder private to the user in the runtime folder ($XDG_RUNTIME_DIR, else
// /tmp/<identifier>-<uid>), holding a lock file and a UNIX socket. The process that holds the lock
// is the instance; it listens on the socket on a thread of its own and hands each launch's
// arguments to the main thread. A later launch finds the lock taken, connects and sends its
// arguments and working folder. The instance serves only peers of its own user (the kernel's
// peer credentials) and reads at most max_instance_message bytes from each, with a time limit.
#include <filesystem>
#include <string>
#include <thread>

#include "platform/api/shell.hpp"
#include "platform/api/single_instance.hpp"

namespace quorvel::linux_desktop {

class SocketSingleInstance final : public platform::SingleInstance {
  public:
    SocketSingleInstance(platform::Shell& shell, std::string identifier);
    ~SocketSingleInstance() override;
    Result<platform::InstanceClaim> claim(const std::vector<std::string>& arguments,
                                          const std::string& working_folder,
                                          platform::SecondInstanceHandler on_second_instance) override;

    // Gives up being the instance as the end of the process does: the listening thread stops, the
    // socket and the lock go, and a later claim in this process may be the instance again.
    void release();

    // The folder of the lock and the socket, created private to the user when missing; refused when
    // it exists but is not a folder of this user closed to everyone else.
    static Result<std::filesystem::path> runtime_folder(const std::string& identifier);

  private:
    platform::Shell& shell_;
    std::string identifier_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
    std::thread listener_;
};

}  // namespace quorvel::linux_desktop
