/*
 * Turns foreign failures (I/O errors, JSON errors, exceptions) into the helper's own error values,
 * and those values into the text and exit code a command ends with. The payload is kept raw when
 * an error is made and escaped only when it is shown, so code that builds an error need not clean
 * its detail. A command's outcome passes through the final function here, which prints a failure
 * to standard error and hands back the number for the process to exit with.
 */
#include "error.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

Error Error::io(const platform::IoError& e) { return other("io error: " + e.text()); }

// Rethrows the exception being handled to learn its type. The outer try covers the building of the
// message, which can itself run out of memory.
Error Error::from_current_exception() noexcept {
    try {
        try {
            // Outside a handler a bare throw ends the process through std::terminate.
            throw;
        } catch (const std::bad_alloc&) {
            // The library's own word for it ("std::bad_alloc") tells a user nothing.
            return other("out of memory");
        } catch (const std::exception& e) {
            return other(e.what());
        } catch (...) {
            return other("unexpected internal failure");
        }
    } catch (...) {
        // An empty string needs no allocation, so this last resort cannot throw.
        return Error{Kind::Other, {}, 0};
    }
}

Error Error::data_format(const json::Error& e) { return other("data format error: " + e.to_string()); }

std::string Error::display() const {
    // The payload may come from the box: shown with its controls escaped and on one line,
    // so it can neither act on the terminal nor pass for a line of its own.
    const std::string shown = text::printable(message, text::LineFeeds::Escape);
    switch (kind) {
        case Kind::Usage:
            return shown;
        case Kind::InvitationRejected:
            return "This invitation code didn't work \u2014 it may have expired, already been used, or been "
                   "typed incorrectly. Ask for a fresh invite and try again.";
        case Kind::AlreadyPairedSessionMissing:
            return "This device is already connected to Brackenfold, but its saved session is missing on this "
                   "machine. Ask your operator to reset this device, then pair again.";
        case Kind::SessionExpired:
            return "Your Brackenfold session has expired. Please connect again (re-open your invitation) and "
                   "retry.";
        case Kind::NotPaired:
            return "This device isn't connected to Brackenfold yet. Open your invitation (or run `pair`) first, "
                   "then try again.";
        case Kind::Network:
            return "Couldn't reach the Brackenfold server. Check your internet connection and try again.\n"
                   "  (details: " + shown + ")";
        case Kind::Server:
            return "The Brackenfold server reported a problem (status " + std::to_string(status) +
                   "). Please try again or contact your operator.\n  (details: " + shown + ")";
        case Kind::LocalEngine:
            return "The local sync engine isn't responding yet. Make sure the Bracken Sync Client is running, "
                   "then try again.\n  (details: " + shown + ")";
        case Kind::Other:
            return "Something went wrong: " + shown;
    }
    return shown;
}

int Error::exit_code() const {
    // Indexed by the position of the kind in the enum, so both must change together: Server is at
    // index 6 and gives 7.
    static constexpr int kCodes[] = {2, 4, 8, 9, 10, 5, 7, 6, 1};
    return kCodes[static_cast<int>(kind)];
}

int run(const Outcome<void>& outcome) {
    if (outcome.ok()) return 0;
    // Built whole first, so the message goes out in a single write.
    std::string line = "\u2717 " + outcome.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return outcome.error().exit_code();
}
