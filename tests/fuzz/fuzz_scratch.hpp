// A private folder per fuzz process for the readers that take a path, removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform.hpp"

inline const std::string& scratch_dir() {
    struct Scratch {
        std::string path = (std::filesystem::temp_directory_path() / "bkf-fuzz-XXXXXX").string();
        Scratch() {
            if (!::mkdtemp(path.data())) __builtin_trap();
        }
        ~Scratch() { std::filesystem::remove_all(path); }
    };
    static const Scratch scratch;
    return scratch.path;
}

// Writes the bytes to NAME in the scratch folder and answers its path.
inline std::string scratch_file(const char* name, std::string_view bytes) {
    static const platform::Dir dir = [] {
        auto opened = platform::Dir::open(scratch_dir());
        if (!opened) __builtin_trap();
        return std::move(opened).value();
    }();
    if (!platform::write_file_atomic(dir, name, bytes, 0600)) __builtin_trap();
    return platform::join_path(scratch_dir(), name);
}
