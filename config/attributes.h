// Readers for the kinds of attribute value the configuration file holds (text, int, unsigned,
// float, number), on tinyxml2's own conversions. Pure functions; startup thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLAttribute;
class XMLElement;
}  // namespace tinyxml2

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

// The attribute's text converted as atoi does (leading blanks, optional sign, leading digits);
// 0 when the attribute is missing or has no leading number.
int32_t read_number(const tinyxml2::XMLElement* element, const char* name);
