// Finds a Modbus string of g_modbusStrs by its full Name: the lowest index wins, as in a search
// from index 0. Built and used by the loader on the startup thread, one instance per load.
#pragma once

#include <cstdint>

class StringLookup {
  public:
    StringLookup();
    // Makes record index findable by its current Name; a name already known keeps its index.
    void add(int32_t index);
    // The index of the first added record whose Name equals name exactly, or -1.
    int32_t find(const char* name) const;

  private:
    static constexpr int kSlots = 256;  // a power of two, more than twice the string capacity
    int16_t index_[kSlots];             // -1 for an empty slot
    uint32_t hash_[kSlots];
};
