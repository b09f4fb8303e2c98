// Open-addressing index of string names for linking tags; fixed size, nothing allocated.
// Startup thread only; it reads Names the loader itself has just written.
#include "config/string_lookup.h"

#include <cstring>

#include "driver/runtime_tables.h"

namespace {

uint32_t name_hash(const char* name) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
        hash = (hash ^ *p) * 16777619u;
    return hash;
}

}  // namespace

static_assert(MAX_MODBUS_STRINGS * 2 < 256, "the lookup must stay sparse");

StringLookup::StringLookup() {
    for (int i = 0; i < kSlots; ++i) index_[i] = -1;
}

void StringLookup::add(int32_t index) {
    const char* name = g_modbusStrs[index].Name;
    const uint32_t hash = name_hash(name);
    uint32_t slot = hash & (kSlots - 1);
    for (; index_[slot] >= 0; slot = (slot + 1) & (kSlots - 1)) {
        if (hash_[slot] == hash && std::strcmp(g_modbusStrs[index_[slot]].Name, name) == 0) return;
    }
    index_[slot] = static_cast<int16_t>(index);
    hash_[slot] = hash;
}

int32_t StringLookup::find(const char* name) const {
    const uint32_t hash = name_hash(name);
    for (uint32_t slot = hash & (kSlots - 1); index_[slot] >= 0; slot = (slot + 1) & (kSlots - 1)) {
        if (hash_[slot] == hash && std::strcmp(g_modbusStrs[index_[slot]].Name, name) == 0)
            return index_[slot];
    }
    return -1;
}
