// The escaping formatter: control bytes of %s and %c arguments become \xNN, everything else is
// exactly what vsnprintf writes. Pure functions, single test thread.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "logging/log_format.h"

namespace {

// The attribute has the compiler check each call's arguments against its format: the format is
// parameter 2 and the variable arguments start at 3. It stands on a separate declaration because
// GCC does not accept it there on a definition.
std::string escaped(std::size_t size, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// size must be between 1 and the 600 bytes of out. The conversion to std::string reads up to the
// first NUL, so the result also depends on format_escaped terminating its output.
std::string escaped(std::size_t size, const char* fmt, ...) {
    char out[600];
    va_list args;
    va_start(args, fmt);
    Logger::format_escaped(out, size, fmt, args);
    va_end(args);
    return out;
}

// The reference: the same steps as escaped(), but through the C library, so expectations need not
// spell out platform-dependent text such as that of %p.
std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* fmt, ...) {
    char out[600];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(out, sizeof out, fmt, args);
    va_end(args);
    return out;
}

constexpr std::size_t kFull = 512;

// In the expected texts "\\x0A" is four characters, a backslash, x, 0 and A. The cases touch the
// borders: 0x01, 0x1F and 0x7F are escaped, while space, ~ and the UTF-8 bytes above 0x7F pass
// unchanged.
TEST(LogFormat, ControlBytesOfTextArgumentsAreEscaped) {
    const struct {
        const char* argument;
        const char* expected;
    } cases[] = {
        {"plain name", "<plain name>"},
        {"two\nlines", "<two\\x0Alines>"},
        {"\r\n[2025-01-01 00:00:00] [ModbusMasterDriver] [ERROR] forged",
         "<\\x0D\\x0A[2025-01-01 00:00:00] [ModbusMasterDriver] [ERROR] forged>"},
        {"tab\there", "<tab\\x09here>"},
        {"\x1b[31mred", "<\\x1B[31mred>"},
        {"del\x7f", "<del\\x7F>"},
        {"\x01\x1f", "<\\x01\\x1F>"},
        {"space ~ and UTF-8 \xc3\xa9", "<space ~ and UTF-8 \xc3\xa9>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(kFull, "<%s>", c.argument), c.expected) << c.argument;
    }
}

TEST(LogFormat, TheFormatKeepsItsOwnLineEnds) {
    EXPECT_EQ(escaped(kFull, "Warning: Too many tags for string %s\n", "a\nb"),
              "Warning: Too many tags for string a\\x0Ab\n");
    EXPECT_EQ(escaped(kFull, "[%s] task start \r\n", "x\ry"), "[x\\x0Dy] task start \r\n");
    EXPECT_EQ(escaped(kFull, "\n Modbus Master pName =%s ,pParamValue = %s \n", "n", "v\n"),
              "\n Modbus Master pName =n ,pParamValue = v\\x0A \n");
}

TEST(LogFormat, CharacterArgumentsAreEscapedToo) {
    EXPECT_EQ(escaped(kFull, "  Parity Bit  : %c\n", '\n'), "  Parity Bit  : \\x0A\n");
    EXPECT_EQ(escaped(kFull, "  Parity Bit  : %c\n", 'E'), "  Parity Bit  : E\n");
    EXPECT_EQ(escaped(kFull, "[%c|%3c|%-3c]", '\t', 'a', 'b'), "[\\x09|  a|b  ]");
}

// Width and precision count as printf counts them: precision in bytes of the argument, width in
// characters written, the escapes included.
TEST(LogFormat, WidthAndPrecisionOfEscapedArguments) {
    // The line end is written as 4 characters, so width 6 adds 2 spaces.
    EXPECT_EQ(escaped(kFull, "[%6s]", "\n"), "[  \\x0A]");
    EXPECT_EQ(escaped(kFull, "[%-6s]", "\n"), "[\\x0A  ]");
    EXPECT_EQ(escaped(kFull, "[%*s]", 7, "a\n"), "[  a\\x0A]");
    // A negative `*` width means left-justified, as in printf.
    EXPECT_EQ(escaped(kFull, "[%*s]", -7, "a\n"), "[a\\x0A  ]");
    // Precision 2 takes two bytes of the argument, a and the line end, and these come out as 5
    // characters.
    EXPECT_EQ(escaped(kFull, "[%.2s]", "a\nbcd"), "[a\\x0A]");
    EXPECT_EQ(escaped(kFull, "[%.*s]", 1, "\n\n"), "[\\x0A]");
    EXPECT_EQ(escaped(kFull, "[%2s]", "\n"), "[\\x0A]");
    // No NUL ends this array, so the formatter may read no more than the 3 bytes the precision
    // allows.
    const char unterminated[3] = {'x', '\n', 'y'};
    EXPECT_EQ(escaped(kFull, "[%.3s]", unterminated), "[x\\x0Ay]");
}

// Once one argument needs escaping, every other conversion is still printf's own.
TEST(LogFormat, OtherConversionsBesideAnEscapedArgument) {
    const void* pointer = reinterpret_cast<const void*>(0x1234);
    // This is the text after the escaped first argument, written out by hand except for %p, whose
    // form is up to the C library. For example, 15 in octal is 17.
    const std::string expected =
        printed("-7|42|ff|FF|17|1.500|2.5e+03|   3.1|x|%%%%|%p|123456789012|65535|-3|77", pointer);
    EXPECT_EQ(escaped(kFull, "%s-7|%u|%x|%X|%o|%.3f|%.1e|%6.1f|%c|%%%%|%p|%lld|%hu|%hhd|%zu\n",
                      "\n", 42u, 255u, 255u, 15u, 1.5, 2500.0, 3.14159, 'x', pointer,
                      123456789012LL, static_cast<unsigned short>(65535),
                      static_cast<signed char>(-3), static_cast<std::size_t>(77)),
              "\\x0A" + expected + "\n");
    // Each `*` takes an int from the argument list ahead of the value, and l, j and t set the size
    // of theirs. Taking a wrong type or count would shift the conversions that follow.
    EXPECT_EQ(escaped(kFull, "%s %*d|%-*.*f|%ld|%jd|%td", "\t", 5, 42, 8, 2, 1.0, -9L,
                      static_cast<intmax_t>(7), static_cast<std::ptrdiff_t>(-1)),
              "\\x09    42|1.00    |-9|7|-1");
}

// Without a control byte the text is vsnprintf's, byte for byte, whatever the format.
TEST(LogFormat, CleanArgumentsGiveExactlyWhatPrintfGives) {
    EXPECT_EQ(
        escaped(kFull, "Tag[%d] Name: %s, Tag Value: %.3f || Tag Quality : %d  \r\n", 3, "t", 1.25,
                64),
        printed("Tag[%d] Name: %s, Tag Value: %.3f || Tag Quality : %d  \r\n", 3, "t", 1.25, 64));
    EXPECT_EQ(escaped(kFull, "%s|%5s|%-5s|%.1s", "a", "b", "c", "de"),
              printed("%s|%5s|%-5s|%.1s", "a", "b", "c", "de"));
    const char* volatile none = nullptr;  // hidden from the compiler's own format checks
    EXPECT_EQ(escaped(kFull, "null: %s", none), printed("null: %s", none));
    EXPECT_EQ(escaped(kFull, "no conversion\n"), "no conversion\n");
}

// Positional arguments are not walked: the text is handed to vsnprintf whole.
TEST(LogFormat, UnknownFormatsFallBackToPrintf) {
    // The line end of the first argument comes out as it is, since on this path nothing is
    // escaped.
    EXPECT_EQ(escaped(kFull, "%2$s %1$s", "a\n", "b"), "b a\n");
}

// size counts the terminating NUL, so 6 leaves room for 5 characters, and the cut may fall inside
// an escape: "ab\ncd" gives ab\x0. With size 8, \x09=12 fills the 7 characters and the remaining
// digits are lost.
TEST(LogFormat, LongOutputIsCutAndTerminated) {
    EXPECT_EQ(escaped(6, "%s", "ab\ncd"), "ab\\x0");
    EXPECT_EQ(escaped(4, "%s%d", "\n", 12345), "\\x0");
    EXPECT_EQ(escaped(8, "%s=%d", "\t", 123456), "\\x09=12");
    EXPECT_EQ(escaped(1, "%s", "\n"), "");
    // 600 line ends would take 2400 characters once escaped; 511 of them fit.
    const std::string longName(600, '\n');
    EXPECT_EQ(escaped(kFull, "%s", longName.c_str()).size(), kFull - 1);
}

}  // namespace
