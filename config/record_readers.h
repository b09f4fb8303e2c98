// Readers that fill one record from one element: the attributes of an interface, a Modbus string
// or a tag, each named attribute into its field. Startup thread only, inside the loader.
#pragma once

// Each reader expects a cleared record: a missing attribute leaves its field as it is (0 or empty).

#include "driver/runtime_tables.h"

namespace tinyxml2 {
class XMLElement;
}

// The attributes of a serial interface; ParityBit is 'N' unless the element gives a first
// character.
void read_serial_interface(const tinyxml2::XMLElement* element, InterfaceRecord& record);
void read_tcp_interface(const tinyxml2::XMLElement* element, InterfaceRecord& record);
// Every field of the string but the lock-guarded queue; the caller holds the string lock.
void read_string_fields(const tinyxml2::XMLElement* element, ModbusStringRecord& record);
// Every configured field of the tag; returns the full ModbusStr text (null when the element has
// none), which links the tag. The caller holds the tag lock.
const char* read_tag_fields(const tinyxml2::XMLElement* element, TagRecord& record);
