// The folder commands: list, share, status, unshare.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "error.hpp"
#include "provision.hpp"
#include "runs.hpp"
#include "syncthing.hpp"

namespace folders {

Outcome<void> list(const std::vector<std::string>& args);
Outcome<void> share(const std::vector<std::string>& args);
Outcome<void> status(const std::vector<std::string>& args);
Outcome<void> unshare(const std::vector<std::string>& args);

// The stored record; NotPaired when there is none.
Outcome<config::ClientConfig> load_paired_config();

// What share, status and unshare load before anything else.
struct Conn {
    config::ClientConfig config;
    std::string session_secret;
    provision::Provision box;
    syncthing::Local local;
};

// Fails in this order: not paired, no session secret, no API key. Sends nothing.
Outcome<Conn> load_conn(const cli::Flags& flags);

// Reads what a killed run left and finishes it the way the box went: a share the box
// answered is carried through, one it did not is taken back; an unshare is completed
// when the box no longer has the folder and dropped while it still has it. What was
// finished, dropped or set aside is said in one line on standard error when `tell` (the
// text form). A note that cannot be finished is dropped with a line that says where to
// look; only with `keep_when_unreachable`, a box or local engine that does not answer
// at all, or a record that cannot be saved, fails the command and keeps the note for
// the next run. Without a connection (no session to finish it with) the note is
// dropped. Updates the connection's record to the one saved.
Outcome<void> finish_left_run(Conn* conn, runs::Run& run, bool tell, bool keep_when_unreachable);

// The plain word for a folder's sync state on the box.
std::string plain_state(const std::optional<provision::StatusSync>& sync);

// The clock's nanoseconds since the Unix epoch in base 36; "0" before it.
std::string rand_suffix();

}  // namespace folders
