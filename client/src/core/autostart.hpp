// Starting the client at log-on: an XDG autostart entry that runs it with the single
// argument "--background".
#pragma once

#include <string>

#include "common/platform.hpp"

namespace client::autostart {

// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config/autostart/).
bkf::Result<std::string, std::string> entry_path();

// The entry's text for the given executable, quoted and escaped as the Desktop Entry
// format says; refused for a path the format cannot hold (not UTF-8, or with control
// characters).
bkf::Result<std::string, std::string> entry_text(const std::string& executable);

// Writes the entry enabled, also over one the user switched off; a path the entry
// cannot hold is refused and nothing is written.
bkf::Result<void, std::string> enable(const std::string& executable);
// Removes the entry; a missing entry is fine.
bkf::Result<void, std::string> disable();
// An entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
bool is_enabled();

}  // namespace client::autostart
