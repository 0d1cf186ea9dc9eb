// Modules of the helper live in its private folder (lib/tidewell/ beside bin/) and are
// loaded on first use.
#pragma once

#include "error.hpp"

// Loads the module and looks up its entry point; the module stays loaded.
Outcome<void*> load_module_entry(const char* module_name, const char* symbol);
