#include "pair.hpp"

#include "cli.hpp"

namespace pair {

// Placeholder until pairing lands: the options are still checked, so usage errors
// already behave as they will.
Outcome<void> run(const std::vector<std::string>& args) {
    BKF_TRY(cli::parse_pair(args));
    return bkf::fail(Error::other("not available in this build"));
}

}  // namespace pair
