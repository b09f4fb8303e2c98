// Resolution of the Stat attribute of "SYSConfig" tags: which counter, and of which interface or
// string. Startup thread only, by the loader once the tables of a load are complete.
#pragma once

#include "config/string_lookup.h"
#include "driver/runtime_tables.h"

// For every "SYSConfig" tag with a Stat attribute: a Name that names an interface (looked up
// first) or else a string keeps the counter code and sets statString; a Stat naming no counter,
// or a Name naming neither, marks the tag with the read-failure bit and logs one WARN. Takes each
// tag's lock in turn.
void resolve_stat_tags(TagSet& tagSet, const StringLookup& strings);
