// Readers for the kinds of attribute value the configuration file holds (text, int, unsigned,
// float, number). Pure functions of a parsed element; the loader calls them on the startup thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}

// Copies text into field, cut to size - 1 characters and zero-filled behind, so the field always
// holds NUL-terminated text; null text gives empty text.
void copy_text(const char* text, char* field, std::size_t size);

template <std::size_t N>
void copy_text(const char* text, char (&field)[N]) {
    copy_text(text, field, N);
}

// Copies the attribute's text into field, cut to size - 1 characters; the rest of the field is
// zero-filled, so the text is always NUL-terminated. A missing attribute gives empty text.
void read_text(const tinyxml2::XMLElement* element, const char* name, char* field,
               std::size_t size);

template <std::size_t N>
void read_text(const tinyxml2::XMLElement* element, const char* name, char (&field)[N]) {
    read_text(element, name, field, N);
}

// tinyxml2's signed 32-bit query into a value that is 0 beforehand: 0 when the attribute is
// missing or its text does not convert.
int32_t read_int(const tinyxml2::XMLElement* element, const char* name);
// tinyxml2's unsigned 32-bit query with default 0.
uint32_t read_unsigned(const tinyxml2::XMLElement* element, const char* name);
// tinyxml2's single-precision query with default 0.
float read_float(const tinyxml2::XMLElement* element, const char* name);
// The attribute's text converted as atoi does (leading blanks, optional sign, leading digits);
// 0 when the attribute is missing or has no leading number.
int32_t read_number(const tinyxml2::XMLElement* element, const char* name);
