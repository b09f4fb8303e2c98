// The host's contract with the Modbus master plug-in: the driver interface and the tag record.
// Any host thread may call any operation; the driver serialises start/stop itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One tag's state as the host and the driver exchange it. Layout is binding: the host is built
// against this declaration (natural alignment, no packing).
struct ExternTagData {
    double value;       // the tag's value
    uint8_t quality;    // 0 good; bit 0x40 set after a failed read of the tag's string
    int64_t timestamp;  // milliseconds since the Unix epoch
};

static_assert(sizeof(ExternTagData) == 24, "ExternTagData must stay 24 bytes");
static_assert(offsetof(ExternTagData, value) == 0, "value at offset 0");
static_assert(offsetof(ExternTagData, quality) == 8, "quality at offset 8");
static_assert(offsetof(ExternTagData, timestamp) == 16, "timestamp at offset 16");

// The host calls through these virtual slots; their order, argument and result types are binding.
class IDDriver {
  public:
    virtual ~IDDriver() {}
    // Starts a run on the configuration file; always true (errors appear only in the log).
    virtual bool start(const std::string& configPath) = 0;
    // Ends the run; returns once every thread of the run has ended.
    virtual void stop() = 0;
    // stop() alone; the host calls start() again. Always true.
    virtual bool restart() = 0;
    // "Running" from start() until stop(), otherwise "Stopped".
    virtual std::string status() = 0;
    // Prints the hot-reload lines; changes nothing. Always true.
    virtual bool onHotReload() = 0;
    // 0 and data filled; -1 for a handle outside 0..3999 or a null record.
    virtual int readTag(int handle, ExternTagData* data) = 0;
    // 0 means queued (not yet sent to the slave); -1 means refused.
    virtual int writeTag(int handle, ExternTagData* data) = 0;
};

// Entry points the host looks up by name.
extern "C" {
IDDriver* create();
void destroy(IDDriver* driver);
void resetDriver(IDDriver* driver);
void ModbusSetParamValueByName(const char* pName, const char* pParamValue);
void zelSetPhysicallayer(int layer);
int ModbusAddTag(int, int, double, int, int);
int64_t zelgetTime();
int modbusMasterInit(const std::string& configPath);
void Modbus_Master_Proccess();
}
int add();                          // exported as _Z3addv
void Meter_Reading_testing_loop();  // exported as _Z26Meter_Reading_testing_loopv
