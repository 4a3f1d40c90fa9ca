/*
 * Lets GoogleTest print an Error as words: it finds PrintTo by argument-dependent lookup, so the
 * function must stay in the namespace of Error, and the kind's name comes from kind_name.
 */
#pragma once
// Failures as GoogleTest shows them in a failed comparison: the kind, then the text.
#include <ostream>

#include "quorvel/support/error.hpp"

namespace quorvel {

inline const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::failed:
            return "failed";
        case ErrorKind::invalid_input:
            return "invalid_input";
        case ErrorKind::not_found:
            return "not_found";
        case ErrorKind::busy:
            return "busy";
        case ErrorKind::broken:
            return "broken";
        case ErrorKind::io:
            return "io";
        case ErrorKind::database:
            return "database";
        case ErrorKind::interrupted:
            return "interrupted";
        case ErrorKind::grant_ended:
            return "grant_ended";
    }
    // Reached by a value that no case names. With no default label, compilers can warn about an
    // enumerator left out here.
    return "?";
}

inline void PrintTo(const Error& error, std::ostream* os) {
    *os << kind_name(error.kind) << ": \"" << error.message << "\"";
}

}  // namespace quorvel
