#pragma once
// Outside programs for the X11 tests (xclip, xev, the X server itself), started without a shell
// and always waited for within a limit.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::x11::testing {

struct ProgramResult {
    int exit_code = -1;  // -1 when killed or not started
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs `argv` with `input` on its standard input and collects its output, killing it after `limit`.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds limit);

// A program left running in the background; killed and reaped when this goes.
class Child {
  public:
    Child() = default;
    // Starts `argv` with `input` written to its standard input, which is then closed. Output goes
    // to `log` (or nowhere when empty). `keep_fd` is passed on to the child as descriptor 3.
    static Child start(const std::vector<std::string>& argv, std::string_view input = {},
                       const std::string& log = {}, int keep_fd = -1);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    // True when it ended by itself within `limit`.
    bool wait_exit(std::chrono::milliseconds limit);
    void stop();

  private:
    pid_t pid_ = -1;
};

}  // namespace quorvel::x11::testing
