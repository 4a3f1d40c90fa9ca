#pragma once
// Passing failures on, inside a function that returns Status or Result<T>:
//
//   QUORVEL_TRY(step());                      // a failed Status or Result is returned as it is
//   QUORVEL_TRY_ASSIGN(auto id, find_id());   // ... and a Result's value is moved into the left side
//   QUORVEL_TRY_ASSIGN(item.text, read());    // the left side may name an existing variable
//
// The failure leaves the function unchanged, text and kind, as a hand-written
// "if (!r) return std::unexpected(r.error());" would.
#include <expected>
#include <utility>

#include "quorvel/support/error.hpp"

#define QUORVEL_TRY(...)                                                      \
    do {                                                                      \
        if (auto&& quorvel_try_result = (__VA_ARGS__); !quorvel_try_result) { \
            return std::unexpected(std::move(quorvel_try_result.error()));    \
        }                                                                     \
    } while (false)

#define QUORVEL_TRY_ASSIGN(lhs, ...) \
    QUORVEL_TRY_ASSIGN_WITH(QUORVEL_TRY_JOIN(quorvel_try_value_, __COUNTER__), lhs, __VA_ARGS__)

#define QUORVEL_TRY_ASSIGN_WITH(result, lhs, ...)                   \
    auto result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result.error())); \
    lhs = std::move(*result)

#define QUORVEL_TRY_JOIN(a, b) QUORVEL_TRY_JOIN_NOW(a, b)
#define QUORVEL_TRY_JOIN_NOW(a, b) a##b
