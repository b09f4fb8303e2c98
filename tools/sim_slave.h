// The tool's simulated Modbus slave on libmodbus's server calls, over TCP or RTU on a pty.
// serve() runs on one serving thread; update() on any other; both take the map's mutex.
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// One write request a master sent, as the slave applied it.
struct SlaveWrite {
    int function = 0;  // 5, 6, 15 or 16
    int address = 0;
    std::vector<uint16_t> values;  // registers, or coil states 0/1
};

class SimSlave {
  public:
    SimSlave();
    ~SimSlave();
    SimSlave(const SimSlave&) = delete;
    SimSlave& operator=(const SimSlave&) = delete;

    // Listens on ip:port (0 picks a free port). false with a message in error.
    bool listen_tcp(const std::string& ip, int port, std::string& error);
    // Opens a pseudo-terminal pair and answers RTU requests for the given units (1 to 247) on it,
    // and carries out broadcasts (unit 0) without answering; frames for other units are ignored,
    // as a real slave on a shared line does. Masters open device() (and link, when given, is made
    // a symbolic link to it).
    bool open_pty(const std::string& link, const std::vector<int>& units, std::string& error);
    int port() const { return port_; }
    const std::string& device() const { return device_; }

    // Called on the serving thread after each write request has been applied.
    void on_write(std::function<void(const SlaveWrite&)> observer) {
        observer_ = std::move(observer);
    }

    // Changes the map under its mutex; serve() never answers from a half-done change.
    template <typename F>
    void update(F&& change) {
        std::lock_guard<std::mutex> lock(mapMutex_);
        change(*map_);
    }

    // Answers requests until stop becomes true (checked every 100 ms). false on a fatal error.
    bool serve(const std::atomic<bool>& stop, std::string& error);

  private:
    void answer(int length, const uint8_t* request);
    bool serve_tcp(const std::atomic<bool>& stop, std::string& error);
    bool serve_pty(const std::atomic<bool>& stop, std::string& error);
    // One whole RTU frame off the line: answered when it is sound and addressed to a served unit.
    void take_rtu_frame(const uint8_t* frame, int length);

    modbus_t* context_ = nullptr;
    modbus_mapping_t* map_ = nullptr;  // guarded by mapMutex_
    std::mutex mapMutex_;
    std::function<void(const SlaveWrite&)> observer_;
    int listenSocket_ = -1;
    int ptyMaster_ = -1;
    int ptySlave_ = -1;  // kept open so the master side never sees a hang-up between masters
    int port_ = 0;
    std::string device_;
    std::string link_;
    std::vector<bool> units_;  // indexed by unit id; the RTU units this slave answers
};

// The length of the RTU request that begins at frame (unit, function, ...), judged from its
// function code and, for the writes of many items, its byte count: 0 when not yet known from
// the bytes at hand, -1 for a function whose length only the silence after it tells.
int rtu_request_length(const uint8_t* frame, int available);
// The CRC-16 of Modbus RTU over bytes, as sent: low byte first.
uint16_t rtu_crc(const uint8_t* bytes, int length);

// Splits a 32-bit pattern into two registers in the named byte order ("ABCD", "CDAB", "BADC",
// "DCBA"); false for an unknown order.
bool split_pattern(uint32_t pattern, const std::string& order, uint16_t& first, uint16_t& second);

}  // namespace host
