// Placeholder until connection setup lands: opens nothing.
#include "polling/connection_setup.h"

void initialize_modbus_connections() {}
void release_modbus_connections() {}
