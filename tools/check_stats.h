// The `check` rules about counter tags: a Stat attribute must name a counter, and its tag an
// interface or a string. Reads the driver's tag table after its loader ran; main thread only.
#pragma once

#include "check_rules.h"

namespace host {

void check_stat_tags(Findings& out);

}  // namespace host
