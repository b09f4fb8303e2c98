// The dumps of the loaded tables: every field of every record, one DEBUG message per line.
// Called by the loader on the startup thread; they read the tables without taking record locks.
#pragma once

#include "driver/runtime_tables.h"

// Each dump waits for room in the log queue, so none loses a line; nothing is logged when DEBUG is
// filtered, and a dump ends after its current record once the run flag has fallen.
void print_interfaces();
void print_modbus_strings();
// Dumps g_tagSet, then the tag index list of every Modbus string.
void print_tags();
// As print_tags(), for the tag table the loader was handed.
void print_tags_of(const TagSet& tagSet);
