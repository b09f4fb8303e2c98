// printf-style formatting into a std::string for the tool's messages and table cells.
// Pure; any thread.
#include "text_format.h"

#include <cstdarg>
#include <cstdio>

namespace host {

std::string format(const char* fmt, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

std::string as_written(uint32_t value) {
    return std::to_string(static_cast<int32_t>(value));
}

}  // namespace host
