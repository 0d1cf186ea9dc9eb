// A private folder per fuzz process for the readers that take a path, removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.hpp"

inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bkf-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
        return pattern;
    }();
    return dir;
}

// Writes the bytes to NAME in the scratch folder and answers its path.
inline std::string scratch_file(const char* name, std::string_view bytes) {
    std::string path = platform::join_path(scratch_dir(), name);
    if (!platform::write_file_atomic(path, bytes, 0600)) __builtin_trap();
    return path;
}
