// printf-style formatting into a std::string for the tool's messages and table cells.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// The formatted text, cut at 1023 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An unsigned field as the file most likely wrote it: the loader reads "-1" as 4294967295, and a
// report that says "-1" is the one the reader recognises.
std::string as_written(uint32_t value);

}  // namespace host
