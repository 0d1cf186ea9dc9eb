/*
 * Writes bytes unchanged through stdio, embedded zeros included, and flushes before returning.
 */
#include "console.hpp"

#include <cstdio>

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_info(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
