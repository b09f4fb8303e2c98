// Test support: the in-process Modbus slave on libmodbus's server calls (TCP and RTU).
// One server thread per slave owns the context and the client sockets; mutex_ guards the rest.
#include "test_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wait.h"

namespace mbm_test {

namespace {

// Upper bound on each select, so a server thread without traffic still sees stop_ within about 20
// ms; the join in the destructor depends on it.
constexpr auto kSelectSlice = std::chrono::milliseconds(20);

// Closes with a TCP reset instead of a graceful FIN, so the peer's socket is dead at once.
void reset_close(int fd) {
    // Linger switched on with a zero timeout is what turns the close into a reset, so the option
    // must be set before close.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// timeval keeps whole seconds apart from the rest: 1500 ms becomes 1 s and 500000 us, 20 ms
// becomes 0 s and 20000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

}  // namespace

// Null when the context, the tables or the listening socket can't be made; the destructor then
// releases whatever part was built.
std::unique_ptr<TestSlave> TestSlave::tcp(int unitId, SlaveLayout layout) {
    std::unique_ptr<TestSlave> slave(new TestSlave());
    slave->unitId_ = unitId;
    slave->ctx_ = modbus_new_tcp("127.0.0.1", 0);
    slave->mapping_ =
        modbus_mapping_new_start_address(layout.start, layout.size, layout.start, layout.size,
                                         layout.start, layout.size, layout.start, layout.size);
    if (slave->ctx_ == nullptr || slave->mapping_ == nullptr) return nullptr;
    slave->listenFd_ = modbus_tcp_listen(slave->ctx_, 16);
    if (slave->listenFd_ < 0) return nullptr;
    // Port 0 let the kernel choose, so the real port is known only after listening; it comes back
    // in network byte order.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(slave->listenFd_, reinterpret_cast<sockaddr*>(&bound), &length);
    slave->port_ = ntohs(bound.sin_port);
    // Started last: the thread reads the fields set above without a lock. It keeps the raw
    // pointer, which stays valid when the unique_ptr is moved to the caller.
    slave->thread_ = std::thread(&TestSlave::serve_tcp, slave.get());
    return slave;
}

std::unique_ptr<TestSlave> TestSlave::rtu(const std::string& device, int unitId, int baud,
                                          SlaveLayout layout) {
    std::unique_ptr<TestSlave> slave(new TestSlave());
    slave->isRtu_ = true;
    slave->unitId_ = unitId;
    slave->ctx_ = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    slave->mapping_ =
        modbus_mapping_new_start_address(layout.start, layout.size, layout.start, layout.size,
                                         layout.start, layout.size, layout.start, layout.size);
    if (slave->ctx_ == nullptr || slave->mapping_ == nullptr) return nullptr;
    // libmodbus's RTU receive filters on this id: a frame for another unit yields 0, so serve_rtu
    // neither records nor answers it.
    modbus_set_slave(slave->ctx_, unitId);
    if (modbus_connect(slave->ctx_) != 0) return nullptr;
    slave->thread_ = std::thread(&TestSlave::serve_rtu, slave.get());
    return slave;
}

// The thread is joined before anything is released, because it uses the sockets, the context and
// the tables until its loop ends.
TestSlave::~TestSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : clients_) close(fd);
    clients_.clear();
    if (listenFd_ >= 0) close(listenFd_);
    if (ctx_ != nullptr) {
        // An RTU context owns the serial descriptor it opened. A TCP context merely holds the
        // number of the client socket served last, which is closed by now, so it is forgotten
        // instead of closed twice.
        if (isRtu_)
            modbus_close(ctx_);
        else
            modbus_set_socket(ctx_, -1);
        modbus_free(ctx_);
    }
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
}

// Each turn carries out a requested drop, selects over the listener and the clients, accepts,
// serves the readable clients one after another, and finally resets those that are finished.
void TestSlave::serve_tcp() {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Done before the descriptor set is built, so no closed socket reaches select. The
            // flag is cleared last, under the same lock, which tells drop_connections that the
            // clients are closed.
            if (dropRequested_) {
                for (int fd : clients_) reset_close(fd);
                clients_.clear();
                dropRequested_ = false;
            }
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listenFd_, &readable);
        int highest = listenFd_;
        for (int fd : clients_) {
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        timeval tv = to_timeval(kSelectSlice);
        if (select(highest + 1, &readable, nullptr, nullptr, &tv) <= 0) continue;
        if (FD_ISSET(listenFd_, &readable)) {
            const int fd = accept(listenFd_, nullptr, nullptr);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                clients_.push_back(fd);
                ++accepted_;
            }
        }
        // Collected here and erased after the loop, since erasing from clients_ while iterating
        // over it would invalidate the iterator.
        std::vector<int> gone;
        for (int fd : clients_) {
            // A client accepted in this turn was not in the set given to select, so it waits for
            // the next one.
            if (!FD_ISSET(fd, &readable)) continue;
            // One context serves all clients: both the receive here and the reply in handle go to
            // the socket set last.
            modbus_set_socket(ctx_, fd);
            const int rc = modbus_receive(ctx_, query);
            // Negative means the peer closed or the frame was bad, and the client is dropped; 0 is
            // a request to ignore, and the client stays.
            if (rc <= 0) {
                if (rc < 0) gone.push_back(fd);
                continue;
            }
            handle(rc, query, fd);
            std::lock_guard<std::mutex> guard(mutex_);
            if (fault_ == Fault::CloseMidRequest) gone.push_back(fd);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        for (int fd : gone) {
            reset_close(fd);
            clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
        }
    }
}

void TestSlave::serve_rtu() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    const int fd = modbus_get_socket(ctx_);
    while (!stop_) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval tv = to_timeval(kSelectSlice);
        if (select(fd + 1, &readable, nullptr, nullptr, &tv) <= 0) continue;
        const int rc = modbus_receive(ctx_, query);
        // After a bad frame the unread bytes are discarded, so leftovers aren't taken for the
        // start of the next request.
        if (rc < 0) {
            modbus_flush(ctx_);
            continue;
        }
        if (rc > 0) handle(rc, query, fd);
    }
}

// Records the request first and only then applies the unit filter and the fault, so requests left
// unanswered still show up in requests().
void TestSlave::handle(int rc, const uint8_t* query, int) {
    const int header = modbus_get_header_length(ctx_);     // ends with the unit id
    // A register read has a 5-byte PDU either way: 12 - 7 - 0 over TCP, 8 - 1 - 2 over RTU.
    const int pduLength = rc - header - (isRtu_ ? 2 : 0);  // RTU frames end with their CRC
    Request request;
    request.received = std::chrono::steady_clock::now();
    if (pduLength > 0) {
        decode_pdu(query[header - 1], query + header, static_cast<std::size_t>(pduLength), request);
    }
    // Copied under the lock so that a late answer can wait without holding it; a change made
    // meanwhile counts from the next request.
    Fault fault;
    std::chrono::milliseconds lateBy;
    uint8_t exceptionCode;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
        fault = fault_;
        lateBy = lateBy_;
        exceptionCode = exceptionCode_;
    }
    if (unitId_ >= 0 && request.unitId != unitId_) return;
    switch (fault) {
        case Fault::Silent:
        case Fault::CloseMidRequest:
            return;
        case Fault::Exception:
            modbus_reply_exception(ctx_, query, exceptionCode);
            return;
        case Fault::Late: {
            // Slept in 5 ms steps so that stop_ cuts the delay short. The only server thread waits
            // here, so other clients wait too.
            const auto until = std::chrono::steady_clock::now() + lateBy;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            break;
        }
        default:  // Fault::None; set_fault lets no other fault in
            break;
    }
    // modbus_reply reads the tables, and changes them for a write request, so it must not overlap
    // the setters and getters.
    std::lock_guard<std::mutex> guard(mutex_);
    modbus_reply(ctx_, query, rc, mapping_);
}

namespace {
// Null outside the table. With start 100 and size 50, address 149 gives index 49, the last entry;
// 150 and 99 give null.
template <typename T>
T* entry(T* table, int start, int size, int address) {
    const int index = address - start;
    return index >= 0 && index < size ? &table[index] : nullptr;
}
}  // namespace

void TestSlave::set_register(int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto* p = entry(mapping_->tab_registers, mapping_->start_registers, mapping_->nb_registers,
                        address)) {
        *p = value;
    }
}

// Locks once per value, as mutex_ isn't recursive; a request served in between can see some new
// values and some old.
void TestSlave::set_registers(int address, const std::vector<uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        set_register(address + static_cast<int>(i), values[i]);
    }
}

void TestSlave::set_input_register(int address, uint16_t value) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto* p = entry(mapping_->tab_input_registers, mapping_->start_input_registers,
                        mapping_->nb_input_registers, address)) {
        *p = value;
    }
}

void TestSlave::set_input_registers(int address, const std::vector<uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        set_input_register(address + static_cast<int>(i), values[i]);
    }
}

void TestSlave::set_coil(int address, bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto* p = entry(mapping_->tab_bits, mapping_->start_bits, mapping_->nb_bits, address)) {
        *p = on ? 1 : 0;
    }
}

void TestSlave::set_discrete_input(int address, bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto* p = entry(mapping_->tab_input_bits, mapping_->start_input_bits,
                        mapping_->nb_input_bits, address)) {
        *p = on ? 1 : 0;
    }
}

uint16_t TestSlave::holding_register(int address) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto* p =
        entry(mapping_->tab_registers, mapping_->start_registers, mapping_->nb_registers, address);
    return p != nullptr ? *p : 0;
}

bool TestSlave::coil(int address) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto* p = entry(mapping_->tab_bits, mapping_->start_bits, mapping_->nb_bits, address);
    return p != nullptr && *p != 0;
}

// The check comes before the assignment, so a refused fault leaves the current one in force.
void TestSlave::set_fault(Fault fault) {
    switch (fault) {
        case Fault::None:
        case Fault::Silent:
        case Fault::Late:
        case Fault::Exception:
        case Fault::CloseMidRequest:
            break;
        default:
            refuse_fault("TestSlave", fault);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = fault;
}

void TestSlave::set_late_by(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(mutex_);
    lateBy_ = delay;
}

void TestSlave::set_exception_code(uint8_t code) {
    std::lock_guard<std::mutex> guard(mutex_);
    exceptionCode_ = code;
}

void TestSlave::drop_connections() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        dropRequested_ = true;
    }
    // The server thread does the closing, between two selects; wait until it has.
    wait_until(
        [this] {
            // Locked anew for each check, so the server thread can take the mutex in between and
            // clear the flag.
            std::lock_guard<std::mutex> guard(mutex_);
            return !dropRequested_;
        },
        std::chrono::milliseconds(2000));
}

int TestSlave::accepted_connections() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return accepted_;
}

std::vector<Request> TestSlave::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Filters a copy; the recorded list keeps its reads.
std::vector<Request> TestSlave::writes() const {
    std::vector<Request> all = requests();
    all.erase(std::remove_if(all.begin(), all.end(), [](const Request& r) { return !r.isWrite(); }),
              all.end());
    return all;
}

int TestSlave::request_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(requests_.size());
}

void TestSlave::clear_requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
}

// Counts from the last clear_requests. A request is recorded before it is answered, so true
// doesn't mean that its reply was sent or its write applied.
bool TestSlave::wait_for_requests(int n, std::chrono::milliseconds timeout) const {
    return wait_until([this, n] { return request_count() >= n; }, timeout);
}

}  // namespace mbm_test
