// The library's small exported entry points: the factory, the parameter setters, the stubs and
// the millisecond clock. Any host thread; none of them takes a lock.
#include <strings.h>

#include <cstdlib>
#include <ctime>

#include "IDDriver.h"
#include "bench/meter_loop.h"
#include "driver/mbusMaster.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"

extern "C" {

[[gnu::visibility("default")]] IDDriver* create() {
    try {
        return new ModbusMasterDriver();
    } catch (...) {
        return nullptr;
    }
}

[[gnu::visibility("default")]] void destroy(IDDriver* driver) {
    delete driver;  // the destructor stops a running driver first
}

[[gnu::visibility("default")]] void resetDriver(IDDriver* driver) {
    if (driver == nullptr) return;
    driver->stop();
    driver->onHotReload();
}

[[gnu::visibility("default")]] void ModbusSetParamValueByName(const char* pName,
                                                              const char* pParamValue) {
    const char* name = pName != nullptr ? pName : "";
    const char* value = pParamValue != nullptr ? pParamValue : "";
    Logger::log(Logger::INFO, "\n Modbus Master pName =%s ,pParamValue = %s \n", name, value);
    if (strcasecmp(name, "PhysicalLayer") == 0) zelSetPhysicallayer(std::atoi(value));
}

[[gnu::visibility("default")]] void zelSetPhysicallayer(int layer) {
    _PhysicalLayer = layer;
}

[[gnu::visibility("default")]] int ModbusAddTag(int, int, double, int, int) {
    return 0;
}

[[gnu::visibility("default")]] int64_t zelgetTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

}  // extern "C"

[[gnu::visibility("default")]] int add() {
    Logger::log(Logger::DEBUG, "Test \r\n");
    return 0;
}

[[gnu::visibility("default")]] void Meter_Reading_testing_loop() {
    meter_reading_loop("/dev/ttymxc2", [] { return true; });
}
