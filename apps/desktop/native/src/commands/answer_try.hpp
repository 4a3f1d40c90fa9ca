#pragma once
// Passing failures on inside a command body, a coroutine that answers with a CommandAnswer:
//
//   QUORVEL_CO_TRY(changed);                                    // a failed expected answers its error
//   QUORVEL_CO_TRY_ASSIGN(auto id, args.required<std::string>("id"));  // ... else its value is moved
//   QUORVEL_CO_TRY_ASSIGN(auto page, co_await std::move(running));     // left; the right may co_await
//
// The error (a text) becomes the answer as it stands, as a hand-written
// "if (!x) co_return CommandAnswer::error(x.error());" would. The right side is bound to a named
// variable, never to a temporary inside the co_await expression (see run_blocking).
#include <utility>

#include "commands/frame.hpp"

#define QUORVEL_CO_TRY(...)                                                                 \
    do {                                                                                    \
        if (decltype(auto) quorvel_co_try_result = (__VA_ARGS__); !quorvel_co_try_result) { \
            co_return ::quorvel::desktop::commands::CommandAnswer::error(                   \
                std::move(quorvel_co_try_result.error()));                                  \
        }                                                                                   \
    } while (false)

#define QUORVEL_CO_TRY_ASSIGN(lhs, ...) \
    QUORVEL_CO_TRY_ASSIGN_WITH(QUORVEL_CO_TRY_JOIN(quorvel_co_try_value_, __COUNTER__), lhs, __VA_ARGS__)

#define QUORVEL_CO_TRY_ASSIGN_WITH(result, lhs, ...)                                                      \
    auto result = (__VA_ARGS__);                                                                          \
    if (!result) co_return ::quorvel::desktop::commands::CommandAnswer::error(std::move(result.error())); \
    lhs = std::move(*result)

#define QUORVEL_CO_TRY_JOIN(a, b) QUORVEL_CO_TRY_JOIN_NOW(a, b)
#define QUORVEL_CO_TRY_JOIN_NOW(a, b) a##b
