// The host's contract with the Modbus master plug-in: the driver interface and the tag record.
// Any host thread may call any operation at any time; the driver serialises start/stop itself.
//
// Threads. readTag() and writeTag() may come from any number of host threads, also while start()
// or stop() runs; they never wait for Modbus traffic, a pause or a slave (at most for another
// thread's update of the same tag or queue slot). start(), stop(), restart() and destroy() are
// serialised by the driver object. The driver runs its own threads (a startup thread, one poll
// thread per interface, a supervisor and a logging thread) from start() until stop() returns; none
// of them changes the host's signal dispositions, and SIGPIPE is blocked in them.
//
// One run per process: the tables are process-wide, so while one driver object runs, start() of
// another logs an ERROR and leaves that object "Stopped".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One tag's state as the host and the driver exchange it. Layout is binding: the host is built
// against this declaration (natural alignment, no packing).
//
// value: the decoded reading, or after a write request the value the host wrote, until the next
// read of the tag's string. A tag whose read failed shows its Init value, or keeps its last value
// when it is retained.
// quality: 0 is a real reading (or a tag loaded and never read yet, see timestamp). Bit 0x40
// (read failure) is set while the tag's string fails to read, when the tag lies outside the block
// its string reads, when no connection of the run serves its string, when a Stat tag names no
// counter or nothing to count, and, with the last value and timestamp kept, when a start() failed
// to load its configuration. After a write request the quality is the one the host wrote, until
// the next read.
// timestamp: milliseconds since the Unix epoch of the last good read (or of the last write
// request). 0 means never read: after a good load every tag reads value 0, quality 0, timestamp 0
// until its first read, but for those marked failed at once (above), which show 0x40.
struct ExternTagData {
    double value;
    uint8_t quality;
    int64_t timestamp;
};

static_assert(sizeof(ExternTagData) == 24, "ExternTagData must stay 24 bytes");
static_assert(offsetof(ExternTagData, value) == 0, "value at offset 0");
static_assert(offsetof(ExternTagData, quality) == 8, "quality at offset 8");
static_assert(offsetof(ExternTagData, timestamp) == 16, "timestamp at offset 16");

// The host calls through these virtual slots; their order, argument and result types are binding.
class IDDriver {
  public:
    virtual ~IDDriver() {}
    // Starts a run on the configuration file and returns at once; always true. The file must be a
    // regular file of at most 16 MiB; every configuration error is reported only in the log, and
    // the object then stays "Running" with nothing polled until stop(). Calling start() on a
    // running object does nothing.
    virtual bool start(const std::string& configPath) = 0;
    // Ends the run and returns once every thread of the run has ended: within one SlaveTimeout of
    // the slowest interface plus about a second, whatever the slaves do (on a serial line, plus the
    // time of a 256-character frame at its speed; a reply still coming in then is cut off with a
    // WARN line). Writes still queued are sent while the slaves answer; those that cannot be are
    // counted per string in a WARN line.
    virtual void stop() = 0;
    // stop() alone; the host calls start() again. Always true.
    virtual bool restart() = 0;
    // "Running" from start() until stop(), otherwise "Stopped".
    virtual std::string status() = 0;
    // Prints the hot-reload lines; changes nothing. Always true.
    virtual bool onHotReload() = 0;
    // The tag whose handle is its position among the Tag elements of the file, from 0. 0 and data
    // filled (also for handles at or above the loaded count: records no load has configured, or
    // those a failed load kept marked failed); -1 for a handle outside 0..3999 or a null record.
    // Works between runs too: the last values.
    virtual int readTag(int handle, ExternTagData* data) = 0;
    // 0 means queued: the write goes to the slave just before its string's next read; whether it
    // arrived shows in the next read, an INFO "Write failed" line, or the WARN line of stop().
    // -1 means refused. Four lines (handle, value, quality, timestamp) go to standard output for
    // every call with a record and a handle from 0 to 3999. Refused with the tag unchanged: a null
    // record, a handle outside 0..3999 or at or above the loaded count, a start() still loading, a
    // tag linked to no string. Refused after the tag took the host's value, quality and the current
    // time: a DataType with no encoding, no run active, a string that can never be sent in this run
    // (Enable 0, "SYSConfig", a FunctionCode other than 1 or 3, an interface Name that no
    // interface or no connection has, an interface whose poll thread could not be started, a
    // SlaveID the interface cannot address), a tag whose value would reach past address 65535,
    // and a full queue (10 writes per string). Each of these reasons but the DataType is logged
    // at WARN once per string and run.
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
// The startup sequence and the supervisor loop, exported as the driver's own threads run them. A
// direct modbusMasterInit() while a run is active logs an ERROR and returns 1; otherwise 0 after a
// complete run, 1 after a configuration error. Modbus_Master_Proccess() returns at once when no
// run is active.
int modbusMasterInit(const std::string& configPath);
void Modbus_Master_Proccess();
}
int add();                          // exported as _Z3addv
void Meter_Reading_testing_loop();  // exported as _Z26Meter_Reading_testing_loopv
