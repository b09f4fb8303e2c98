// printf-style formatting into a std::string for the tool's messages and table cells.
// Pure; any thread.
#pragma once

#include <string>

namespace host {

// The formatted text, cut at 1023 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
