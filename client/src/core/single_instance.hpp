// One client per user: a later start hands its arguments to the running client over a
// local socket and ends. Qt-free on purpose: the hand-over runs before any toolkit, X
// connection or GL driver is loaded, so passing on a link costs little more than
// loading the executable.
#pragma once

#include <string>
#include <vector>

namespace client::single_instance {

// The per-user socket the running client listens on: in $XDG_RUNTIME_DIR when set
// (private to the user), else in a folder of the user's own under the temporary folder;
// empty when no such private folder can be had.
std::string socket_path();

// The message a later start sends: {"args": [...], "cwd": "..."}.
std::string hand_over_message(const std::vector<std::string>& arguments, const std::string& working_dir);

enum class Start {
    HandedOver,  // a running client took the arguments: end this start
    First,       // this start becomes the client
};

// Hands the arguments and working folder to the running client when there is one.
// Otherwise this start takes the per-user start lock, held until the process ends, so
// that of two starts at the same moment only one becomes the client and the other
// hands over once that one listens.
Start hand_over_or_become_first(const std::vector<std::string>& arguments, const std::string& working_dir);

}  // namespace client::single_instance
