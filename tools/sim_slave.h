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
    // Opens a pseudo-terminal pair and answers RTU requests for unit on it; masters open
    // device() (and link, when given, is made a symbolic link to it).
    bool open_pty(const std::string& link, int unit, std::string& error);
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
};

// Splits a 32-bit pattern into two registers in the named byte order ("ABCD", "CDAB", "BADC",
// "DCBA"); false for an unknown order.
bool split_pattern(uint32_t pattern, const std::string& order, uint16_t& first, uint16_t& second);

}  // namespace host
