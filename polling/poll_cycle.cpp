// Placeholder until the poll cycle lands.
#include "polling/poll_cycle.h"

void modbus_thread_func(ModbusConnection*) {}
void mark_unserved_strings() {}
