/*
 * Loads the command module, calls its entry function and hands back the table it returns.
 */
#include "commands.hpp"
#include "module_loader.hpp"

namespace commands {

Outcome<const Table*> load() {
    auto entry = load_module_entry(kModuleName, kEntrySymbol);
    if (!entry) return bkf::fail(std::move(entry).error());
    return reinterpret_cast<const Table* (*)()>(*entry)();
}

}  // namespace commands
