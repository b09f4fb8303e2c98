// Attribute readers of the configuration loader. Numbers give exactly tinyxml2's results; plain
// short decimals, by far the common case, are converted here without its sscanf. Startup thread.
#include "config/attributes.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>

namespace {

// Up to nine digits cannot overflow 32 bits, so every conversion agrees on their value.
constexpr int kPlainDigitsMax = 9;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of text when it is one to nine decimal digits and nothing else.
bool plain_digits(const char* text, int64_t& value) {
    int64_t result = 0;
    int digits = 0;
    for (; is_digit(text[digits]); ++digits) {
        if (digits == kPlainDigitsMax) return false;
        result = result * 10 + (text[digits] - '0');
    }
    if (digits == 0 || text[digits] != '\0') return false;
    value = result;
    return true;
}

// Digits with an optional sign and fraction and nothing else, which strtof and tinyxml2's
// sscanf("%f") read the same way.
bool plain_decimal(const char* text) {
    const char* p = text;
    if (*p == '-') ++p;
    const char* digits = p;
    while (is_digit(*p)) ++p;
    if (p == digits) return false;
    if (*p == '.') {
        const char* fraction = ++p;
        while (is_digit(*p)) ++p;
        if (p == fraction) return false;
    }
    return *p == '\0';
}

}  // namespace

void copy_text(const char* text, char* field, std::size_t size) {
    if (size == 0) return;
    std::memset(field, 0, size);
    if (text == nullptr) return;
    std::strncpy(field, text, size - 1);
}

int32_t int_value(const tinyxml2::XMLAttribute& attribute) {
    const char* text = attribute.Value();
    const bool negative = text[0] == '-';
    int64_t magnitude = 0;
    if (plain_digits(text + (negative ? 1 : 0), magnitude))
        return static_cast<int32_t>(negative ? -magnitude : magnitude);
    int value = 0;  // tinyxml2 leaves it untouched when the text does not convert
    attribute.QueryIntValue(&value);
    return value;
}

uint32_t unsigned_value(const tinyxml2::XMLAttribute& attribute) {
    int64_t value = 0;
    if (plain_digits(attribute.Value(), value)) return static_cast<uint32_t>(value);
    unsigned converted = 0;
    attribute.QueryUnsignedValue(&converted);
    return converted;
}

float float_value(const tinyxml2::XMLAttribute& attribute) {
    const char* text = attribute.Value();
    if (plain_decimal(text)) return std::strtof(text, nullptr);
    float value = 0.0f;
    attribute.QueryFloatValue(&value);
    return value;
}
