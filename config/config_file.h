// Opening and parsing the configuration file: a regular file only, opened without blocking, no
// larger than MAX_CONFIG_FILE_BYTES, read whole, then parsed by tinyxml2. Startup thread only.
#pragma once

#include <cstddef>

namespace tinyxml2 {
class XMLDocument;
}

// A configuration at the table limits (4000 tags) is about 1 MB; a larger file than this is
// refused before it is read, so a wrong path cannot fill a gateway's memory.
constexpr std::size_t MAX_CONFIG_FILE_BYTES = 16u * 1024 * 1024;

// Parses the file at path into document, which the caller made (entity processing on, whitespace
// preserved). True when it parsed. Otherwise logs ERROR "Failed to load file: %s\n" with the path,
// then one ERROR line with the reason: the open error, the kind of a file that is not a regular
// one (a FIFO, a directory, a device), the size over the limit, or tinyxml2's error name and line.
bool load_config_document(const char* path, tinyxml2::XMLDocument& document);
