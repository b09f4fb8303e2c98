// Readers for the kinds of attribute value the records take (text, int, unsigned, float), on
// tinyxml2's own conversions. Pure functions; startup thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLAttribute;
}

// Copies text into field, cut to size - 1 characters and zero-filled behind, so the field always
// holds NUL-terminated text; null text gives empty text.
void copy_text(const char* text, char* field, std::size_t size);

template <std::size_t N>
void copy_text(const char* text, char (&field)[N]) {
    copy_text(text, field, N);
}

// tinyxml2's signed 32-bit conversion; 0 when the text does not convert.
int32_t int_value(const tinyxml2::XMLAttribute& attribute);
// tinyxml2's unsigned 32-bit conversion; 0 when the text does not convert.
uint32_t unsigned_value(const tinyxml2::XMLAttribute& attribute);
// tinyxml2's single-precision conversion; 0 when the text does not convert.
float float_value(const tinyxml2::XMLAttribute& attribute);
