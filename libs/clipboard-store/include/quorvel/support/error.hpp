#pragma once
// Failures travel as values: a kind that tells the caller what it may do about the failure, and one
// text, shown or logged as it stands.
#include <expected>
#include <string>
#include <utility>

namespace quorvel {

enum class ErrorKind {
    failed,         // anything not told apart below
    invalid_input,  // the caller's data was refused; the text says why and is meant for the user
    not_found,      // the row or thing asked for is not there
    busy,           // busy or locked by someone else; the same call may work later
    broken,         // the connection is unusable for good; only reopening it helps
    io,             // the storage under the database failed (read, write, disk full)
    database,       // any other failure reported by the database engine
    interrupted,    // the caller asked for the call to stop, and it stopped having changed nothing
    grant_ended,    // the service ended the temporary grant (expired or revoked); only a new pairing helps
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::failed;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::failed) {
    return std::unexpected(Error{std::move(message), kind});
}

// Moves a result's value into `out`, or passes its failure on.
template <class T>
Status assign_to(Result<T> result, T& out) {
    if (!result) return std::unexpected(std::move(result.error()));
    out = std::move(*result);
    return {};
}

}  // namespace quorvel
