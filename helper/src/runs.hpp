// Runs that change the record, the box and the engine (pair, share, unshare) hold one
// lock for their whole run, so overlapping runs end as if one had run after the other.
// Each run also notes in the data folder what it is about to change before it changes
// it, so that the next run can finish what a killed one began.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform.hpp"
#include "error.hpp"

namespace runs {

// What a run is about to change, kept until it has changed it.
struct Note {
    enum class Kind { Share, Unshare };
    Kind kind = Kind::Share;
    // share: the requested id until the box answers, then the answered one; unshare: the id
    std::string folder_id;
    std::string label;
    // share only
    std::string local_path;
    bool answered = false;
    std::string box_path;  // once answered
    std::int64_t employee_id = 0;
};

class Run {
public:
    // Takes the run lock of the data folder. While another run holds it, says so on
    // standard error after a second when `tell_waiting` (the text form: with --json the
    // caller reads standard error as the error text alone) and gives up after a bound
    // (ten minutes; the variable BKF_RUN_WAIT_SECONDS may shorten it). Reads nothing.
    static Outcome<Run> start(bool tell_waiting);

    // A note that could not be used, and where it went: nothing when it could not be
    // moved (then `could_not_move` says why) and was removed instead.
    struct SetAside {
        std::string from;
        std::optional<std::string> to;
        std::string why;
        std::string could_not_move;
    };

    // Reads what a killed run left; call it once the command has checked its own
    // arguments, since it may change the folder. A link at the note's place is never
    // followed: a note that cannot be read, is not a regular file, or is larger than any
    // run writes, is moved aside unread under a name that says so, never over anything,
    // or removed where nothing can move it (what is given back), so that it blocks nothing.
    Outcome<std::optional<SetAside>> read_left();

    // The note of a run that was killed before it had made its changes.
    const std::optional<Note>& left() const { return left_; }

    // Replaces the note with what this run is about to change.
    Outcome<void> note(const Note& note);
    // Nothing is left to finish: the changes are made, or their failure is reported.
    Outcome<void> clear();

private:
    Run(platform::FileLock lock, platform::Dir dir) : lock_(std::move(lock)), dir_(std::move(dir)) {}

    platform::FileLock lock_;
    platform::Dir dir_;  // the data folder, which holds the note
    std::optional<Note> left_;
};

}  // namespace runs
