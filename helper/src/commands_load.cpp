#include "commands.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "common/platform.hpp"

namespace commands {

namespace {

Outcome<std::string> module_path() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return bkf::fail(Error::io(platform::IoError::from_errno(errno)));
    std::string exe(buf, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1) + kModuleName;
}

}  // namespace

Outcome<const Table*> load() {
    auto path = module_path();
    if (!path) return bkf::fail(std::move(path).error());
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return bkf::fail(Error::other("cannot load " + *path + ": " + (why ? why : "unknown error")));
    }
    // Kept loaded for the rest of the run.
    auto entry = reinterpret_cast<const Table* (*)()>(::dlsym(handle, kEntrySymbol));
    if (entry == nullptr) return bkf::fail(Error::other("cannot load " + *path + ": no entry point"));
    return entry();
}

}  // namespace commands
