// A network of its own for name-resolution and connection cases: tests call this in a
// forked child, so nothing they do can reach beyond loopback or touch the machine's
// resolver files.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into a new network namespace with only loopback, up. With
// `hosts` non-empty, also into a private mount namespace where /etc/hosts holds `hosts`.
// False when the namespaces cannot be made (no privilege).
bool enter_private_network(const std::string& hosts = "");

}  // namespace testsupport
