#pragma once
// What a request gets instead of a result: an HTTP status with the JSON body's "code" and
// "message", the form the clients map to their own texts.
#include <expected>
#include <string>
#include <utility>

namespace quorvel::sync {

struct Refusal {
    int status = 500;
    std::string code;
    std::string message;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

inline std::unexpected<Refusal> refuse(int status, std::string code, std::string message) {
    return std::unexpected(Refusal{status, std::move(code), std::move(message)});
}

// The answer to a fault of the service itself; what went wrong goes to the log, not to the client.
inline std::unexpected<Refusal> internal_failure() {
    return refuse(500, "INTERNAL", "The service could not complete the request");
}

}  // namespace quorvel::sync

// Passes a failed Outcome on from a function that returns an Outcome; with an assignment, moves
// the value of a successful one into the left side.
#define QUORVEL_SYNC_TRY(...)                                                   \
    do {                                                                        \
        if (auto&& quorvel_sync_result = (__VA_ARGS__); !quorvel_sync_result) { \
            return std::unexpected(std::move(quorvel_sync_result.error()));     \
        }                                                                       \
    } while (false)

#define QUORVEL_SYNC_TRY_ASSIGN(lhs, ...) \
    QUORVEL_SYNC_TRY_ASSIGN_WITH(QUORVEL_SYNC_JOIN(quorvel_sync_value_, __COUNTER__), lhs, __VA_ARGS__)
#define QUORVEL_SYNC_TRY_ASSIGN_WITH(result, lhs, ...)              \
    auto result = (__VA_ARGS__);                                    \
    if (!result) return std::unexpected(std::move(result.error())); \
    lhs = std::move(*result)
#define QUORVEL_SYNC_JOIN(a, b) QUORVEL_SYNC_JOIN_NOW(a, b)
#define QUORVEL_SYNC_JOIN_NOW(a, b) a##b
