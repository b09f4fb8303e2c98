// The demo's built-in slave content and its matching configuration: the two must agree on every
// address and DataType code. Pure functions; demo_values() runs under the slave map's mutex.
#pragma once

#include <modbus/modbus.h>

#include <string>

namespace host {

// The configuration of the demo: two TCP interfaces on 127.0.0.1:port, strings in several byte
// orders, and an enabled "SYSConfig" string whose tags are named like the interfaces.
std::string demo_config_xml(int port);
// Fills the map with the values of the demo's slave at `seconds` since it started.
void demo_values(double seconds, modbus_mapping_t& map);

}  // namespace host
