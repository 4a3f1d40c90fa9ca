#pragma once
// Named threads with a chosen stack size ("clipboard-events", "image-ocr-queue", the 8 MiB
// context thread). The standard library cannot set either, so the platform starts them.
//
// What a backend must do:
// - start() runs `body` once on a new thread named `name` (as far as the system keeps names) with
//   a stack of at least `stack_bytes` (0: the system's default), and returns a handle, or the
//   system's text when no thread could be created (then `body` never runs).
// - join() waits for the body to return; dropping the handle without join() detaches the thread.
// - An exception that leaves `body` ends the thread, not the process: the core catches it itself,
//   so a backend never sees one.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "quorvel/support/error.hpp"

namespace quorvel::platform {

struct ThreadSpec {
    std::string name;
    std::size_t stack_bytes = 0;
};

class Thread {
  public:
    virtual ~Thread() = default;
    virtual void join() = 0;
};

class Threads {
  public:
    virtual ~Threads() = default;
    virtual Result<std::unique_ptr<Thread>> start(const ThreadSpec& spec, std::function<void()> body) = 0;
};

}  // namespace quorvel::platform
