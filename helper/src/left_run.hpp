// Finishing what a killed run (share or unshare) left, the way the box went, before
// the next changing command does its own work.
#pragma once

#include <optional>
#include <string>

#include "config.hpp"
#include "connection.hpp"
#include "error.hpp"
#include "runs.hpp"

namespace left_run {

// Reads what a killed run left and finishes it the way the box went: a share the box
// answered is carried through, one it did not is taken back; an unshare is completed
// when the box no longer has the folder and dropped while it still has it. What was
// finished, dropped or set aside is said in one line on standard error when `tell` (the
// text form). A note that cannot be finished is dropped with a line that says where to
// look; only a box or local engine that does not answer at all, or a record that cannot
// be saved, fails the command and keeps the note for the next run. Updates the
// connection's record to the one saved. Call it once the command has checked its own
// arguments.
Outcome<void> finish(connection::Conn& conn, runs::Run& run, bool tell);

// The same before a pairing, with the session the killed run ran under (the previous
// record's, when its secret is there). Pairing never leaves a note for later: what
// cannot be finished, for whatever reason, is dropped and said.
Outcome<void> finish_before_pairing(runs::Run& run, const std::optional<config::ClientConfig>& previous,
                                    const std::string& local_url, const std::string& local_key, bool tell);

}  // namespace left_run
