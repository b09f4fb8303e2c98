// Tag updates of the poll cycle: a good read's values, the marking of a failed read, the
// "SYSConfig" refresh. Poll threads and the startup thread; each takes one tag lock at a time.
#pragma once

#include <bitset>
#include <cstdint>

#include "driver/runtime_tables.h"

// Marks one tag like a failed read, under its lock: read-failure bit into the working status,
// status copied to the host-visible quality, value to Init unless the tag is retained.
void mark_tag_failed(TagRecord& tag);
// Marks every tag of the string's tag index list like a failed read.
void mark_string_failed(const ModbusStringRecord& string);

// Applies a good read of `items` entries to the string's tags. A tag whose entries lie outside
// the block read is marked like a failed read instead: a negative offset is warned about on each
// read, an offset past the block once per run (outsideReported, indexed by tag handle).
void update_tags_from_block(const ModbusStringRecord& string, const uint16_t* registers,
                            const uint8_t* coils, int items,
                            std::bitset<MAX_TAGS>& outsideReported);

// Sets each "SYSConfig" tag to the link-up flag of the interface its Name names, or, for a tag
// with a Stat attribute, to that counter of its interface or string (quality 0, a fresh timestamp).
void refresh_sysconfig(const ModbusStringRecord& string);
