// Test support: in-process Modbus slaves (TCP on 127.0.0.1, RTU on a pty) that misbehave on demand.
// Each serves on its own thread; any test thread may call any operation (one mutex guards state).
#pragma once

#include <modbus/modbus.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"  // wait_until, for the tests that still find it here

namespace mbm_test {

// One request as the slave received it, whatever it answered.
struct Request {
    int unitId = 0;
    int function = 0;              // Modbus function code: 1..6, 15, 16
    int address = 0;               // first coil or register address
    int count = 0;                 // items asked for (reads) or written (writes; 1 for 5 and 6)
    std::vector<uint16_t> values;  // writes only: fn 5 the raw word (0xFF00 / 0), fn 6 and 16 the
                                   // words, fn 15 one entry per coil (0 or 1)
    std::chrono::steady_clock::time_point received;  // when the slave had read it whole
    bool isWrite() const {
        return function == 5 || function == 6 || function == 15 || function == 16;
    }
};

// How the slave treats the next requests.
enum class Behaviour {
    Normal,         // answers from its tables
    Silent,         // records the request and never answers
    Late,           // answers after lateBy (set_late_by), long past a short response timeout
    Exception,      // answers every request with exception code exceptionCode
    CloseOnRequest  // closes the connection instead of answering (with a TCP reset)
};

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

    void set_behaviour(Behaviour behaviour);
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
    mutable std::mutex mutex_;  // guards mapping_, requests_, behaviour, clients_
    std::vector<Request> requests_;
    Behaviour behaviour_ = Behaviour::Normal;
    std::chrono::milliseconds lateBy_{1500};
    uint8_t exceptionCode_ = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
    bool dropRequested_ = false;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A connected pair of pseudo-terminals made by socat; each end behaves like a serial line.
// The socat process is started by the constructor and ended (by its pid) by the destructor.
class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    bool ok() const { return ok_; }
    const std::string& master_end() const { return a_; }  // give this one to the driver
    const std::string& slave_end() const { return b_; }   // and this one to TestSlave::rtu

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string a_, b_;
};

// A pymodbus TCP server in a /usr/bin/python3 subprocess on 127.0.0.1, for tests that want an
// independent slave implementation. Holding registers 0..199 and coils 0..199 of unit 1 start
// from `registers` (padded with zeros). Controlled over its stdin: silence and restore it.
class PymodbusSlave {
  public:
    explicit PymodbusSlave(const std::vector<uint16_t>& registers);
    ~PymodbusSlave();
    PymodbusSlave(const PymodbusSlave&) = delete;
    PymodbusSlave& operator=(const PymodbusSlave&) = delete;
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // Stops answering (the server keeps the connection but answers nothing) / answers again.
    void go_silent();
    void answer_again();
    // Sets holding register `address` to value.
    void set_register(int address, uint16_t value);

  private:
    void command(const std::string& line);
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool ok_ = false;
    int port_ = 0;
    std::string scriptPath_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago (for slaves in subprocesses).
int free_tcp_port();

}  // namespace mbm_test
