#include "module_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/platform.hpp"

Outcome<void*> load_module_entry(const char* module_name, const char* symbol) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return bkf::fail(Error::io(platform::IoError::from_errno(errno)));
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string path = exe.substr(0, exe.rfind('/') + 1) + module_name;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return bkf::fail(Error::other("cannot load " + path + ": " + (why ? why : "unknown error")));
    }
    void* entry = ::dlsym(handle, symbol);
    if (entry == nullptr) return bkf::fail(Error::other("cannot load " + path + ": no entry point"));
    return entry;
}
