/*
 * Builds a path from the running executable's folder, the configured subfolder and the module
 * name, then loads that module and returns one symbol's address as an untyped pointer.
 */
#include "module_loader.hpp"

#include <dlfcn.h>

#include "common/platform.hpp"

Outcome<void*> load_module_entry(const char* module_name, const char* symbol) {
    auto exe = platform::executable_path();
    if (!exe) return bkf::fail(Error::io(exe.error()));
    // BKF_HELPER_MODULE_SUBDIR: the module folder relative to the executable's folder.
    std::string dir = platform::join_path(platform::parent_dir(*exe).value_or(""), BKF_HELPER_MODULE_SUBDIR);
    std::string path = platform::join_path(dir, module_name);
    // RTLD_NOW resolves the module's undefined functions here, so one that cannot be linked fails
    // with dlerror's text rather than at a later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return bkf::fail(Error::other("cannot load " + path + ": " + (why ? why : "unknown error")));
    }
    void* entry = ::dlsym(handle, symbol);
    if (entry == nullptr) return bkf::fail(Error::other("cannot load " + path + ": no entry point"));
    return entry;
}
