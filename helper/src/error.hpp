// The helper's one error type: the kind decides the exit code, kind and payload the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace platform {
struct IoError;
}
namespace json {
struct Error;
}

struct Error {
    enum class Kind {
        Usage,
        InvitationRejected,
        AlreadyPairedSessionMissing,
        SessionExpired,
        NotPaired,
        Network,
        Server,
        LocalEngine,
        Other,
    };

    Kind kind = Kind::Other;
    std::string message;  // Usage and Other: the message; Network, Server, LocalEngine: the detail
    std::uint16_t status = 0;  // Server only

    static Error usage(std::string message) { return {Kind::Usage, std::move(message), 0}; }
    static Error invitation_rejected() { return {Kind::InvitationRejected, {}, 0}; }
    static Error already_paired_session_missing() { return {Kind::AlreadyPairedSessionMissing, {}, 0}; }
    static Error session_expired() { return {Kind::SessionExpired, {}, 0}; }
    static Error not_paired() { return {Kind::NotPaired, {}, 0}; }
    static Error network(std::string detail) { return {Kind::Network, std::move(detail), 0}; }
    static Error server(std::uint16_t status, std::string detail) { return {Kind::Server, std::move(detail), status}; }
    static Error local_engine(std::string detail) { return {Kind::LocalEngine, std::move(detail), 0}; }
    static Error other(std::string message) { return {Kind::Other, std::move(message), 0}; }
    // "io error: {error}"
    static Error io(const platform::IoError& e);
    // "data format error: {error}" with the reader's position when it has one
    static Error data_format(const json::Error& e);
    // The exception being handled, as a failure of ours; call only inside a catch block.
    static Error from_current_exception() noexcept;

    std::string display() const;
    int exit_code() const;
};

template <class T>
using Outcome = bkf::Result<T, Error>;

// Prints a failed outcome as "✗ {text}" on standard error; gives the exit code.
int run(const Outcome<void>& outcome);
