#pragma once
// Failures travel as values: one text, shown or logged as it stands.
#include <expected>
#include <string>
#include <utility>

namespace quorvel {

struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Moves a result's value into `out`, or passes its failure on.
template <class T>
Status assign_to(Result<T> result, T& out) {
    if (!result) return std::unexpected(std::move(result.error()));
    out = std::move(*result);
    return {};
}

}  // namespace quorvel
