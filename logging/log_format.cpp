// The escaping formatter: one walk over the format finds whether any %s or %c argument carries a
// control byte; only then is the text built piece by piece. Pure functions, any thread.
#include "logging/log_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace Logger {
namespace {

// The length modifier chooses the type va_arg reads, so a wrong entry would shift every argument
// after it. Char and Short exist for parsing only: such values arrive promoted to int, and the
// take functions read them through their default case.
enum class Length { None, Char, Short, Long, LongLong, Max, Size, Ptrdiff, LongDouble };

// One conversion of the format, from its '%' to its conversion character.
struct Spec {
    const char* begin = nullptr;
    // Counts from the '%' through the conversion character, so "%-5d" has length 4; both walks use
    // it to step past the conversion.
    std::size_t length = 0;
    bool leftAlign = false;
    bool widthStar = false;
    bool precisionStar = false;
    int width = 0;
    int precision = -1;  // -1: none given
    Length size = Length::None;
    char conversion = 0;
};

// Longer conversions than this do not occur in practice; they go to vsnprintf whole.
constexpr std::size_t kMaxSpec = 32;
constexpr int kMaxDigits = 100000;  // caps a written width or precision, so it cannot overflow

// Handed to the visitor by %% and %n, which have no value to print, so that one generic visitor
// covers every conversion.
struct NoArgument {};

// Without digits it yields 0 and does not move, which makes "%.s" a precision of 0, as in printf.
// Digits beyond the cap are skipped but still consumed, so parsing resumes at the right character.
const char* parse_number(const char* q, int& value) {
    value = 0;
    while (*q >= '0' && *q <= '9') {
        if (value < kMaxDigits) value = value * 10 + (*q - '0');
        ++q;
    }
    return q;
}

// Returns the position after the modifier, or q itself with size untouched when there is none.
// Looking at q[1] stays inside the string, because q[0] has already matched a letter and is not
// the terminator.
const char* parse_length(const char* q, Length& size) {
    switch (*q) {
        case 'h':
            size = q[1] == 'h' ? Length::Char : Length::Short;
            return q + (q[1] == 'h' ? 2 : 1);
        case 'l':
            size = q[1] == 'l' ? Length::LongLong : Length::Long;
            return q + (q[1] == 'l' ? 2 : 1);
        case 'q':
            size = Length::LongLong;
            return q + 1;
        case 'j':
            size = Length::Max;
            return q + 1;
        case 'z':
            size = Length::Size;
            return q + 1;
        case 't':
            size = Length::Ptrdiff;
            return q + 1;
        case 'L':
            size = Length::LongDouble;
            return q + 1;
        default:
            return q;
    }
}

// The '0' counts as a flag only ahead of the width: in "%05d" it is consumed here and the width
// parsed next is 5.
bool is_flag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'' || c == 'I';
}

// A character missing from this list, the terminating NUL included, makes the scan give up. The
// format then goes to vsnprintf, so a letter may be added only together with its argument type in
// take_argument.
bool is_conversion(char c) {
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        case 'c':
        case 's':
        case 'p':
        case 'n':
        case '%':
            return true;
        default:
            return false;
    }
}

// Parses the conversion at p (its '%'); false for one this formatter does not handle.
bool parse_spec(const char* p, Spec& spec) {
    // The scan reuses one Spec for the whole format; without the reset a star or '-' would leak
    // into the next conversion.
    spec = Spec{};
    spec.begin = p;
    const char* q = p + 1;
    for (; is_flag(*q); ++q) {
        if (*q == '-') spec.leftAlign = true;
    }
    if (*q == '*') {
        spec.widthStar = true;
        ++q;
    } else {
        q = parse_number(q, spec.width);
    }
    if (*q == '.') {
        ++q;
        if (*q == '*') {
            spec.precisionStar = true;
            ++q;
        } else {
            q = parse_number(q, spec.precision);
        }
    }
    q = parse_length(q, spec.size);
    if (!is_conversion(*q)) return false;
    spec.conversion = *q;
    spec.length = static_cast<std::size_t>(q + 1 - p);
    // Strictly less, because print_plain copies the conversion into kMaxSpec bytes and adds a
    // terminator.
    return spec.length < kMaxSpec;
}

// The visitor is instantiated for each type listed here, so it must accept all of them and pick
// its behaviour by type.
template <typename Visit>
void take_signed(Length size, va_list* ap, Visit&& visit) {
    switch (size) {
        case Length::Long:
            return visit(va_arg(*ap, long));
        case Length::LongLong:
            return visit(va_arg(*ap, long long));
        case Length::Max:
            return visit(va_arg(*ap, intmax_t));
        case Length::Size:
            return visit(va_arg(*ap, std::make_signed_t<std::size_t>));
        case Length::Ptrdiff:
            return visit(va_arg(*ap, std::ptrdiff_t));
        default:
            return visit(va_arg(*ap, int));
    }
}

template <typename Visit>
void take_unsigned(Length size, va_list* ap, Visit&& visit) {
    switch (size) {
        case Length::Long:
            return visit(va_arg(*ap, unsigned long));
        case Length::LongLong:
            return visit(va_arg(*ap, unsigned long long));
        case Length::Max:
            return visit(va_arg(*ap, uintmax_t));
        case Length::Size:
            return visit(va_arg(*ap, std::size_t));
        case Length::Ptrdiff:
            return visit(va_arg(*ap, std::make_unsigned_t<std::ptrdiff_t>));
        default:
            return visit(va_arg(*ap, unsigned));
    }
}

// Takes the conversion's argument off ap, with the type printf reads for it, and hands it on.
template <typename Visit>
void take_argument(const Spec& spec, va_list* ap, Visit&& visit) {
    switch (spec.conversion) {
        case 'd':
        case 'i':
            return take_signed(spec.size, ap, visit);
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return take_unsigned(spec.size, ap, visit);
        case 'c':
            if (spec.size == Length::Long) return visit(va_arg(*ap, wint_t));
            return visit(va_arg(*ap, int));
        case 's':
            if (spec.size == Length::Long) return visit(va_arg(*ap, const wchar_t*));
            return visit(va_arg(*ap, const char*));
        case 'p':
            return visit(va_arg(*ap, const void*));
        case 'n':
            (void)va_arg(*ap, void*);  // the count is never stored
            return visit(NoArgument{});
        case '%':
            return visit(NoArgument{});
        // Only the floating conversions get here, as parse_spec admits no other letters; a float
        // argument has already been promoted to double.
        default:
            if (spec.size == Length::LongDouble) return visit(va_arg(*ap, long double));
            return visit(va_arg(*ap, double));
    }
}

// The star arguments of a conversion, taken before its value; -1 for a precision not given.
struct Stars {
    int width = 0;
    int precision = -1;
};

// printf's argument order is width, precision, value. Both walks must call this before
// take_argument, even when they ignore the result, or the value would be read from a star's slot.
Stars take_stars(const Spec& spec, va_list* ap) {
    Stars stars{spec.width, spec.precision};
    if (spec.widthStar) stars.width = va_arg(*ap, int);
    if (spec.precisionStar) stars.precision = va_arg(*ap, int);
    // A negative star precision counts as not given, and is folded into the one value the callers
    // test for.
    if (stars.precision < 0) stars.precision = -1;
    return stars;
}

// The characters of a %s argument printf would write: up to precision, "(null)" for null.
std::size_t text_length(const char* text, int precision) {
    // The limit is tested before the character is read, so "%.3s" looks at no more than three
    // bytes and its argument need not be terminated.
    const std::size_t limit = precision < 0 ? SIZE_MAX : static_cast<std::size_t>(precision);
    std::size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// "(null)" has six characters and is shown whole or not at all: a null with "%.3s" gives an empty
// text, with "%.6s" or "%s" the full word.
const char* shown_text(const char* text, int precision) {
    if (text != nullptr) return text;
    return precision >= 0 && precision < 6 ? "" : "(null)";
}

bool carries_control(const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (is_control_char(static_cast<unsigned char>(text[i]))) return true;
    }
    return false;
}

// The walk of pass one: false for a conversion it does not know; escape tells whether any %s or
// %c argument carries a control byte.
bool scan(const char* fmt, va_list* ap, bool& escape) {
    escape = false;
    Spec spec;
    // Resuming after the whole conversion keeps the second '%' of "%%" from being taken for the
    // start of another one.
    for (const char* p = std::strchr(fmt, '%'); p != nullptr;
         p = std::strchr(p + spec.length, '%')) {
        if (!parse_spec(p, spec)) return false;
        const Stars stars = take_stars(spec, ap);
        take_argument(spec, ap, [&](auto value) {
            using T = decltype(value);
            if constexpr (std::is_same_v<T, const char*>) {
                const char* text = shown_text(value, stars.precision);
                // Once escape is set the text is no longer examined, but the walk goes on, since a
                // later unknown conversion must still make the result false.
                escape = escape || carries_control(text, text_length(text, stars.precision));
            } else if constexpr (std::is_same_v<T, int>) {
                // Integer conversions such as %d arrive as int too, and their values are numbers,
                // not characters to escape.
                if (spec.conversion == 'c') {
                    escape = escape || is_control_char(static_cast<unsigned char>(value));
                }
            }
        });
    }
    return true;
}

// A bounded output buffer: what does not fit is cut, the end is always terminated.
class Writer {
  public:
    // Needs a size of at least 1, which format_escaped ensures before a Writer is made.
    Writer(char* out, std::size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
    // put() writes no terminator, so the text is complete only after the Writer is destroyed.
    // length_ never exceeds size_ - 1, which keeps this write in bounds.
    ~Writer() { out_[length_] = '\0'; }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::size_t room() const { return size_ - 1 - length_; }
    void put(char c) {
        if (room() > 0) out_[length_++] = c;
    }
    // A negative count pads nothing, and a huge width stops as soon as the buffer is full.
    void pad(long count) {
        for (long i = 0; i < count && room() > 0; ++i) put(' ');
    }
    // Formats one conversion with snprintf straight into the buffer.
    template <typename... Args>
    void print(const char* spec, Args... args) {
        const int produced = std::snprintf(out_ + length_, room() + 1, spec, args...);
        // snprintf returns the length the full text would have had, so it is clamped: with room
        // for 5 and 12 produced, length_ grows by 5. A negative result, an error, adds nothing.
        if (produced > 0) length_ += std::min(static_cast<std::size_t>(produced), room());
    }

  private:
    char* out_;
    std::size_t size_;
    std::size_t length_ = 0;
};

void put_escaped(Writer& out, const char* text, std::size_t n, int width, bool leftAlign) {
    std::size_t shown = n;
    for (std::size_t i = 0; i < n; ++i) {
        // One control byte becomes four characters, such as \x0A, hence three more. The width
        // applies to the escaped text: "a", newline, "b" in "%8s" shows 6 characters and gets 2
        // spaces.
        if (is_control_char(static_cast<unsigned char>(text[i]))) shown += 3;
    }
    const long padding = static_cast<long>(width) - static_cast<long>(shown);
    if (!leftAlign) out.pad(padding);
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!is_control_char(c)) {
            out.put(static_cast<char>(c));
            continue;
        }
        out.put('\\');
        out.put('x');
        out.put(kHex[c >> 4]);
        out.put(kHex[c & 0x0F]);
    }
    if (leftAlign) out.pad(padding);
}

// One conversion that needs no escaping, handed to snprintf with the stars it was given.
template <typename T>
void print_plain(Writer& out, const Spec& spec, const Stars& stars, T value) {
    char text[kMaxSpec];
    std::memcpy(text, spec.begin, spec.length);
    text[spec.length] = '\0';
    // Stars remain in the copied text, so snprintf must receive exactly as many int arguments as
    // there are stars, with their original signs.
    if (spec.widthStar && spec.precisionStar)
        return out.print(text, stars.width, stars.precision, value);
    if (spec.widthStar) return out.print(text, stars.width, value);
    if (spec.precisionStar) return out.print(text, stars.precision, value);
    out.print(text, value);
}

void put_conversion(Writer& out, const Spec& spec, va_list* ap) {
    const Stars stars = take_stars(spec, ap);
    // As in printf, a negative star width means left alignment: -8 pads on the right to 8
    // characters.
    const bool leftAlign = spec.leftAlign || stars.width < 0;
    const int width = stars.width < 0 ? -stars.width : stars.width;
    take_argument(spec, ap, [&](auto value) {
        using T = decltype(value);
        if constexpr (std::is_same_v<T, NoArgument>) {
            if (spec.conversion == '%') out.put('%');
        } else if constexpr (std::is_same_v<T, const char*>) {
            // Strings take this path even without control bytes; precision and padding are
            // therefore applied here instead of by snprintf.
            const char* text = shown_text(value, stars.precision);
            put_escaped(out, text, text_length(text, stars.precision), width, leftAlign);
        } else if constexpr (std::is_same_v<T, int>) {
            const char c = static_cast<char>(value);
            if (spec.conversion == 'c' && is_control_char(static_cast<unsigned char>(c))) {
                put_escaped(out, &c, 1, width, leftAlign);
            } else {
                print_plain(out, spec, stars, value);
            }
        } else {
            print_plain(out, spec, stars, value);
        }
    });
}

void format_pieces(char* out, std::size_t size, const char* fmt, va_list* ap) {
    Writer writer(out, size);
    for (const char* p = fmt; *p != '\0'; ++p) {
        // Literal text is copied as it stands, so a newline written in the format itself survives;
        // only argument bytes are escaped.
        if (*p != '%') {
            writer.put(*p);
            continue;
        }
        Spec spec;
        parse_spec(p, spec);  // the scan has accepted every conversion of fmt
        put_conversion(writer, spec, ap);
        // The loop's own ++p adds the last step: for "%5d", 2 here and 1 there.
        p += spec.length - 1;
    }
}

}  // namespace

void format_escaped(char* out, std::size_t size, const char* fmt, va_list args) {
    if (out == nullptr || size == 0) return;
    if (fmt == nullptr) {
        out[0] = '\0';
        return;
    }
    // A walk uses up its va_list, so the scan runs on a copy and args still stands at the first
    // argument for whichever formatter follows.
    va_list probe;
    va_copy(probe, args);
    bool escape = false;
    const bool known = scan(fmt, &probe, escape);
    va_end(probe);
    // After an unknown conversion the types of the remaining arguments cannot be told, so escape
    // counts only when the whole format was understood.
    if (!known || !escape) {
        std::vsnprintf(out, size, fmt, args);
        return;
    }
    // The local copy also provides a real va_list to point to: where va_list is an array type, the
    // parameter has decayed to a pointer and &args would have the wrong type.
    va_list pieces;
    va_copy(pieces, args);
    format_pieces(out, size, fmt, &pieces);
    va_end(pieces);
}

}  // namespace Logger
