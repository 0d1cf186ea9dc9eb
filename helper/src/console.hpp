#pragma once

#include <string_view>

// Writes a command's whole result at once, after every fallible step succeeded.
void write_stdout(std::string_view text);

// One informational line on standard error, which a caller shows or ignores.
void write_info(std::string_view line);
