// Which connection serves an interface Name, and which interface record stands for it.
// Readers on any thread: connection records below g_connectionCount are complete and unchanging.
#include "polling/serving.h"

#include <cstring>

#include "polling/connection_setup.h"

ModbusConnection* serving_connection(const char* interfaceName) {
    if (interfaceName == nullptr) return nullptr;
    // Setup makes connections in interface order, so the first match is the first record of the
    // Name that has a connection.
    const int32_t count = g_connectionCount.load();
    for (int32_t c = 0; c < count && c < MAX_CONNECTIONS; ++c) {
        ModbusConnection& connection = g_connections[c];
        if (std::strcmp(connection.interfaceCopy.Name, interfaceName) == 0) return &connection;
    }
    return nullptr;
}

InterfaceRecord* serving_interface(const char* interfaceName) {
    const ModbusConnection* connection = serving_connection(interfaceName);
    InterfaceRecord* source =
        connection != nullptr ? connection_source_interface(connection) : nullptr;
    return source != nullptr ? source : find_interface_by_name(interfaceName);
}
