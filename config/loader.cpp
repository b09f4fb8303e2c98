// Placeholder until the configuration loader lands: loads nothing.
#include "config/loader.h"

int load_tags_from_cfg(const char*, TagSet&) { return 0; }
