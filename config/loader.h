// The configuration loader: fills g_interfaces, g_modbusStrs and g_tagSet from the XML file.
// Runs on the startup thread before any poll thread of the run exists.
#pragma once

#include "driver/runtime_tables.h"

namespace tinyxml2 {
class XMLElement;
}

// Loads the file into the tables in document order and dumps each table at DEBUG. 0 on success;
// -1 when the file cannot be opened or parsed (see load_config_document) or has no top-level
// Options element (logged at ERROR), and then keep_tags_as_failed(tagSet). The interface and
// string counts are not reset here (start() does that); tag records at or above the new count are
// cleared.
int load_tags_from_cfg(const char* path, TagSet& tagSet);
// For a run whose file did not load: no tag is configured any more (count 0, so writes are
// refused), while every tag of the last load keeps its value and timestamp for the host, its
// status and quality marked with READ_FAILURE_BIT, so nothing reads as a current good value.
void keep_tags_as_failed(TagSet& tagSet);
void load_interfaces(const tinyxml2::XMLElement* options);
void load_modbus_strings(const tinyxml2::XMLElement* options);
// Fills g_tagSet and links each tag to its string (TagRecord::strIndex, the string's list).
void load_tags(const tinyxml2::XMLElement* options);
// The tag type code of a type name, compared exactly; 0 for an unknown or null name.
int get_tag_type(const char* name);
