// A Modbus TCP slave on raw sockets (127.0.0.1, an ephemeral port) that misbehaves on demand, and
// records every request and every write it carried out. Served by its own thread; every public
// operation may be called from any thread (one mutex guards the tables, the records and the fault).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mbm_reliability {

// How the slave answers from now on.
enum class Fault {
    None,                // answers from its tables and carries out writes
    Silent,              // reads each request and never answers
    Late,                // answers correctly, but only after lateBy
    LateReads,           // answers reads only after lateBy, writes at once
    Exception,           // answers every request with the exception code set
    WrongTransactionId,  // answers correctly under another transaction id
    Truncated,           // sends the first part of the correct answer, then nothing more
    Garbage,             // answers with bytes that are no Modbus frame (random lengths)
    CloseMidRequest,     // reads the request, then closes the connection without an answer
    Refuse,              // closes every connection and stops listening: connects are refused
    Trickle,             // answers correctly, one byte every trickleEvery
    Flood,               // answers nothing and sends garbage to every client without pause
    NoHandshake          // closes every connection; new connects never complete their handshake
};

const char* fault_name(Fault fault);

// One write the slave carried out: function 5, 6, 15 or 16 with the words (or coil values) set.
struct RecordedWrite {
    int unitId = 0;
    int function = 0;
    int address = 0;
    std::vector<uint16_t> values;
};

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
    // Every write carried out, oldest first; take_writes() also forgets them.
    std::vector<RecordedWrite> writes() const;
    std::vector<RecordedWrite> take_writes();

  private:
    struct Client;
    struct Delayed;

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
    std::vector<RecordedWrite> writes_;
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

}  // namespace mbm_reliability
