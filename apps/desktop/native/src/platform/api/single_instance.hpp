#pragma once
// One running instance of the program per user session.
//
// What a backend must do:
// - claim(arguments, working_folder, on_second_instance): when no instance of this user runs,
//   makes this process the one (answer `primary`) and from then on calls on_second_instance on
//   the main thread (through the shell's job queue) with the arguments (program path first) and
//   working folder of every later launch. When one runs already, hands it these arguments and
//   working folder and answers `handed_over`; this process then ends. Fails with the system's text
//   when neither can be done. Peers of another user are never accepted, and a hand-over larger than
//   the backend's bound is refused.
#include <functional>
#include <string>
#include <vector>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

enum class InstanceClaim { primary, handed_over };

using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& arguments, const std::string& working_folder)>;

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
    virtual Result<InstanceClaim> claim(const std::vector<std::string>& arguments,
                                        const std::string& working_folder,
                                        SecondInstanceHandler on_second_instance) = 0;
};

}  // namespace quorvel::platform
