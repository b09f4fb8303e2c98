// Test support: a Modbus TCP slave on raw sockets (127.0.0.1) that commits every Fault on demand.
// Its own thread serves; any thread may call it (one mutex guards tables, records and fault).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fault.h"
#include "frame_codec.h"

namespace mbm_test {

class FaultSlave {
  public:
    static constexpr int kTableSize = 10000;  // registers, input registers, coils and inputs

    // Listens at once; throws std::runtime_error when no socket can be had.
    FaultSlave();
    ~FaultSlave();
    FaultSlave(const FaultSlave&) = delete;
    FaultSlave& operator=(const FaultSlave&) = delete;

    int port() const { return port_; }

    void set_fault(Fault fault);
    void set_late_by(std::chrono::milliseconds delay);
    void set_trickle_every(std::chrono::milliseconds gap);
    void set_exception_code(uint8_t code);
    void set_register(int address, uint16_t value);  // holding and input register alike
    void set_coil(int address, bool on);             // coil and discrete input alike
    uint16_t holding_register(int address) const;

    int request_count() const;
    // When each request was read whole, oldest first.
    std::vector<std::chrono::steady_clock::time_point> request_times() const;
    int accepted_connections() const;
    // Client connections open right now (closed ones leave on the server thread's next turn).
    int open_clients() const { return openClients_.load(); }
    // Every write carried out (function 5, 6, 15 or 16 with what it set), oldest first;
    // take_writes() also forgets them.
    std::vector<Request> writes() const;
    std::vector<Request> take_writes();

  private:
    struct Client {
        uint64_t id;
        int fd;
        std::vector<uint8_t> pending;  // bytes received that do not yet make a whole frame
    };
    struct Delayed {  // bytes due to a client at a time: a late answer, or one trickled byte
        uint64_t clientId;
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
    };

    void serve();
    bool open_listener();
    void close_listener();
    void accept_clients();
    void read_client(Client& client);
    void handle_frame(Client& client, const std::vector<uint8_t>& frame);
    std::vector<uint8_t> answer(const std::vector<uint8_t>& frame);  // under mutex_
    void send_all(int fd, const std::vector<uint8_t>& bytes);
    void send_due_answers();
    void drop_client(int fd);
    void wake();
    void flood_clients();
    bool stall_listener();
    void end_stall();

    mutable std::mutex mutex_;  // guards the tables, writes_, counts, fault_ and its settings
    std::vector<uint16_t> registers_;
    std::vector<uint8_t> coils_;
    std::vector<Request> writes_;
    int requests_ = 0;
    int accepted_ = 0;
    Fault fault_ = Fault::None;
    std::chrono::milliseconds lateBy_{1500};
    std::chrono::milliseconds trickleEvery_{450};
    std::vector<std::chrono::steady_clock::time_point> requestTimes_;
    uint8_t exceptionCode_ = 4;    // slave device failure
    uint32_t noise_ = 0x2545F491;  // garbage generator state

    // Server thread only.
    int listenFd_ = -1;
    // NoHandshake: a listener with a full accept queue (held full by fillers) drops every SYN.
    int stallFd_ = -1;
    std::vector<int> fillerFds_;
    std::vector<Client> clients_;
    std::vector<Delayed> delayed_;
    uint64_t nextClientId_ = 1;

    int port_ = 0;
    int wakeFds_[2] = {-1, -1};        // a pipe: set_fault() wakes the server thread through it
    std::atomic<int> openClients_{0};  // written by the server thread
    std::atomic<bool> stop_{false};
    std::thread thread_;  // started by the constructor, joined by the destructor
};

}  // namespace mbm_test
