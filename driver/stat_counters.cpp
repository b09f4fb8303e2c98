// The codes of Stat attributes: a counter's name to the code a tag keeps, and back.
// Pure functions on constant tables; any thread.
#include "driver/stat_counters.h"

#include <cstring>

uint8_t stat_code_of(const char* name) {
    if (name == nullptr || name[0] == '\0') return kNoStatCode;
    for (int i = 0; i < kStatCounterCount; ++i) {
        if (std::strcmp(name, kStatCounterNames[i]) == 0) return static_cast<uint8_t>(i + 1);
    }
    return kUnknownStatCode;
}

StatCounter stat_counter_of(uint8_t code) {
    return static_cast<StatCounter>(code - 1);
}
