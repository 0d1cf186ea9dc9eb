#include <exception>

#include "commands.hpp"
#include "folders.hpp"
#include "pair.hpp"

namespace {

// Nothing may unwind out of the module: the executable may carry its own runtime.
template <Outcome<void> (*Command)(const std::vector<std::string>&)>
Outcome<void> guarded(const std::vector<std::string>& args) {
    try {
        return Command(args);
    } catch (...) {
        return bkf::fail(Error::from_current_exception());
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const commands::Table* bkf_helper_commands() {
    static const commands::Table table{guarded<pair::run>, guarded<folders::share>, guarded<folders::status>,
                                       guarded<folders::unshare>};
    return &table;
}
