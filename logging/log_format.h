// The printf-style formatting of a log text, with control characters of %s and %c arguments
// written as \xNN so that configuration text can neither break nor forge a line. Any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Logger {

// True for the bytes an argument may not carry into a line as they are: below 0x20, and 0x7F.
constexpr bool is_control_char(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// As vsnprintf(out, size, fmt, args), except that each control byte taken from a %s or %c
// argument is written as the four characters \xNN (upper-case hex); the format's own characters,
// its "\n" and "\r\n" included, are written as they are. Output longer than size - 1 characters is
// cut and out is always terminated (size > 0). A format with a conversion this formatter does not
// know (positional arguments, %m) is handed to vsnprintf whole, unescaped. Never allocates.
void format_escaped(char* out, std::size_t size, const char* fmt, va_list args);

}  // namespace Logger
