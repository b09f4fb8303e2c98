// The configuration loader: fills g_interfaces, g_modbusStrs and g_tagSet from the XML file.
// Runs on the startup thread before any poll thread of the run exists.
#pragma once

#include "driver/runtime_tables.h"

namespace tinyxml2 {
class XMLElement;
}

// 0 on success; -1 when the file cannot be parsed or has no Options element (logged).
int load_tags_from_cfg(const char* path, TagSet& tagSet);
void load_interfaces(const tinyxml2::XMLElement* options);
void load_modbus_strings(const tinyxml2::XMLElement* options);
void load_tags(const tinyxml2::XMLElement* options);
int get_tag_type(const char* name);
