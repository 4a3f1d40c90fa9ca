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

}  // namespace quorvel
