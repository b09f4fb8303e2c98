// The problems `check` finds in the file itself, before the loader reads it: unknown or repeated
// elements, unknown attributes, values the driver would read differently than written.
// Main thread only; pure apart from reading the document it is given.
#pragma once

#include <tinyxml2.h>

#include <vector>

#include "check_rules.h"

namespace host {

// Every finding about the Options element and what is below it, in document order.
std::vector<Finding> check_structure(const tinyxml2::XMLElement& options);

}  // namespace host
