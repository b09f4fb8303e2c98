// Test support: in-process Modbus slaves (TCP on 127.0.0.1, RTU on a pty) that misbehave on demand.
// Each serves on its own thread; any test thread may call any operation (one mutex guards state).
#pragma once

#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "frame_codec.h"

namespace mbm_test {

// The slave's four tables all start at the same address and have the same size.
struct SlaveLayout {
    int start = 0;
    int size = 2000;
};

class TestSlave {
  public:
    // A Modbus TCP slave listening on 127.0.0.1 on a free (ephemeral) port; see port().
    // unitId < 0 answers any unit id; otherwise only requests for that id are answered (others are
    // recorded and ignored, like a line where nobody has that address).
    static std::unique_ptr<TestSlave> tcp(int unitId = -1, SlaveLayout layout = {});
    // A Modbus RTU slave with the given unit id on the serial device path (one end of a PtyPair).
    static std::unique_ptr<TestSlave> rtu(const std::string& device, int unitId, int baud = 115200,
                                          SlaveLayout layout = {});
    ~TestSlave();
    TestSlave(const TestSlave&) = delete;
    TestSlave& operator=(const TestSlave&) = delete;

    int port() const { return port_; }  // TCP only; 0 for RTU

    // The tables. Addresses outside the layout are ignored by setters and read as 0.
    void set_register(int address, uint16_t value);
    void set_registers(int address, const std::vector<uint16_t>& values);
    void set_input_register(int address, uint16_t value);
    void set_input_registers(int address, const std::vector<uint16_t>& values);
    void set_coil(int address, bool on);
    void set_discrete_input(int address, bool on);
    uint16_t holding_register(int address) const;
    bool coil(int address) const;

    // Commits Fault::None, Silent, Late (answers after set_late_by's delay, long past a short
    // response timeout), Exception (every request, with set_exception_code's code) or
    // CloseMidRequest (a TCP reset instead of the answer); throws std::invalid_argument for others.
    void set_fault(Fault fault);
    void set_late_by(std::chrono::milliseconds delay);
    void set_exception_code(uint8_t code);  // default MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE
    // Resets every open client connection now (TCP), so the master's socket is dead.
    void drop_connections();
    // Number of client connections accepted since start (TCP); counts reconnects.
    int accepted_connections() const;

    // Every request received, oldest first; writes() keeps only the write requests.
    std::vector<Request> requests() const;
    std::vector<Request> writes() const;
    int request_count() const;
    void clear_requests();
    // Waits (bounded) until at least n requests have been received; true when they have.
    bool wait_for_requests(int n, std::chrono::milliseconds timeout) const;

  private:
    TestSlave() = default;
    void serve_tcp();
    void serve_rtu();
    void handle(int rc, const uint8_t* query, int fd);

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;  // guarded by mutex_
    int listenFd_ = -1;
    int port_ = 0;
    int unitId_ = -1;
    bool isRtu_ = false;
    std::vector<int> clients_;  // server thread only, except drop_connections (under mutex_)
    mutable std::mutex mutex_;  // guards mapping_, requests_, fault_, clients_
    std::vector<Request> requests_;
    Fault fault_ = Fault::None;
    std::chrono::milliseconds lateBy_{1500};
    uint8_t exceptionCode_ = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    bool dropRequested_ = false;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mbm_test
