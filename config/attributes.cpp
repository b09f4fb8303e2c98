// Attribute readers of the configuration loader, on tinyxml2's own conversions.
// Stateless; called on the startup thread only, while it loads the configuration.
#include "config/attributes.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>

void copy_text(const char* text, char* field, std::size_t size) {
    if (size == 0) return;
    std::memset(field, 0, size);
    if (text == nullptr) return;
    std::strncpy(field, text, size - 1);
}

void read_text(const tinyxml2::XMLElement* element, const char* name, char* field,
               std::size_t size) {
    copy_text(element->Attribute(name), field, size);
}

int32_t read_int(const tinyxml2::XMLElement* element, const char* name) {
    int value = 0;
    // On a failed conversion tinyxml2 leaves the value untouched, so it stays 0.
    element->QueryIntAttribute(name, &value);
    return value;
}

uint32_t read_unsigned(const tinyxml2::XMLElement* element, const char* name) {
    return element->UnsignedAttribute(name, 0);
}

float read_float(const tinyxml2::XMLElement* element, const char* name) {
    return element->FloatAttribute(name, 0.0f);
}

int32_t read_number(const tinyxml2::XMLElement* element, const char* name) {
    const char* text = element->Attribute(name);
    return text != nullptr ? std::atoi(text) : 0;
}
