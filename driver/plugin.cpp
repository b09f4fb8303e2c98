// The plug-in's own translation unit: the entry points come from the internal library, linked
// whole, and the export list keeps every other name local.
#include "IDDriver.h"
