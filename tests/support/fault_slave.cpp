// Test support: the fault slave's server thread: MBAP framing through the codec, the eight
// function codes on its tables, and each fault. The thread owns the sockets; mutex_ the rest.
#include "fault_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace mbm_test {

namespace {

// Bounds each poll, so that late answers, trickled bytes and a failed reopening of the listener
// get their turn even when no socket stirs. An answer can therefore leave some 20 ms after it
// falls due, and a trickle gap shorter than this can put several bytes into one turn.
constexpr int kIdleWaitMs = 20;
constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalAddress = 2;
constexpr uint8_t kIllegalValue = 3;

}  // namespace

// The listener is opened before the thread starts, so port() is valid as soon as the constructor
// returns and no lock is needed for it here.
FaultSlave::FaultSlave() : registers_(kTableSize, 0), coils_(kTableSize, 0) {
    if (pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (!open_listener()) {
        // The destructor does not run for a constructor that throws, so the pipe has to be closed
        // by hand.
        close(wakeFds_[0]);
        close(wakeFds_[1]);
        throw std::runtime_error("fault slave cannot listen on 127.0.0.1");
    }
    thread_ = std::thread(&FaultSlave::serve, this);
}

// The join comes before any close: until the thread has ended it still polls and reads these
// descriptors. The wake-up only shortens the wait, as the thread looks at stop_ again after each
// poll.
FaultSlave::~FaultSlave() {
    stop_.store(true);
    wake();
    thread_.join();
    for (const Client& client : clients_) close(client.fd);
    end_stall();
    close_listener();
    close(wakeFds_[0]);
    close(wakeFds_[1]);
}

// Returns before the server thread has acted. Frames handled from now on see the new fault at
// once, but closing connections or reopening the listener waits for the thread's next turn, which
// the wake-up brings forward.
void FaultSlave::set_fault(Fault fault) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = fault;
    }
    wake();
}

// Applies to requests handled afterwards; answers already queued keep the due time they were
// given.
void FaultSlave::set_late_by(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    lateBy_ = delay;
}

void FaultSlave::set_trickle_every(std::chrono::milliseconds gap) {
    std::lock_guard<std::mutex> lock(mutex_);
    trickleEvery_ = gap;
}

void FaultSlave::set_exception_code(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    exceptionCode_ = code;
}

// An address outside 0 to 9999 is ignored without a sign to the caller.
void FaultSlave::set_register(int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address >= 0 && address < kTableSize) registers_[address] = value;
}

void FaultSlave::set_coil(int address, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address >= 0 && address < kTableSize) coils_[address] = on ? 1 : 0;
}

// An address outside the table reads as 0, which cannot be told from a register that holds 0.
uint16_t FaultSlave::holding_register(int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address >= 0 && address < kTableSize ? registers_[address] : 0;
}

int FaultSlave::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::chrono::steady_clock::time_point> FaultSlave::request_times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestTimes_;
}

int FaultSlave::accepted_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

std::vector<Request> FaultSlave::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Swapping under one lock means a write that arrives meanwhile lands either in this result or in
// the next one, which calling writes() and then clearing could not promise.
std::vector<Request> FaultSlave::take_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> taken;
    taken.swap(writes_);
    return taken;
}

// One turn applies the fault to the sockets, waits for activity, accepts, reads each client once
// and then sends what is due. Sending comes last so that an answer queued in this turn with a due
// time already reached leaves in the same turn.
void FaultSlave::serve() {
    while (!stop_.load()) {
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fault = fault_;
        }
        if (fault == Fault::Refuse || fault == Fault::NoHandshake) {
            for (const Client& client : clients_) close(client.fd);
            clients_.clear();
            openClients_.store(0);
            // Queued answers belong to the connections just closed.
            delayed_.clear();
            // The normal listener has to release the port before the stalled one can bind to it.
            close_listener();
            if (fault == Fault::NoHandshake && stallFd_ < 0) stall_listener();
        } else {
            // The stalled listener holds the same port, so it goes before the normal one is opened
            // again.
            end_stall();
            if (listenFd_ < 0) open_listener();  // same port; retried next turn if not yet free
        }
        if (fault == Fault::Flood) flood_clients();

        std::vector<pollfd> fds;
        fds.push_back({wakeFds_[0], POLLIN, 0});
        if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
        for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), kIdleWaitMs);

        char drained[64];
        // The read end does not block, so this stops once the pipe is empty. A byte left behind
        // would make each later poll return at once.
        while (read(wakeFds_[0], drained, sizeof drained) > 0) {
        }
        if (listenFd_ >= 0) {
            // Takes the whole accept queue in one turn; the listener does not block, so accept4
            // fails when none is left.
            for (;;) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // Clients are known by a number of their own because the kernel reuses
                // descriptors: a late answer queued for a closed client must not reach a newer one
                // with the same fd.
                clients_.push_back({nextClientId_++, fd, {}});
                openClients_.store(static_cast<int>(clients_.size()));
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
            }
        }
        // Reading may drop clients, so walk a copy of the ids.
        std::vector<uint64_t> ids;
        for (const Client& client : clients_) ids.push_back(client.id);
        for (uint64_t id : ids) {
            auto it = std::find_if(clients_.begin(), clients_.end(),
                                   [id](const Client& c) { return c.id == id; });
            if (it != clients_.end()) read_client(*it);
        }
        send_due_answers();
    }
}

// Does one recv of up to 1024 bytes per turn, so a busy client cannot hold up the others; poll
// reports the remainder next time. TCP may split or join frames, so bytes collect in pending and
// are cut off a whole frame at a time.
void FaultSlave::read_client(Client& client) {
    uint8_t buffer[1024];
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_client(client.fd);
        return;
    }
    if (n < 0) return;
    client.pending.insert(client.pending.end(), buffer, buffer + n);
    // Copied because handling a frame may drop the client, which leaves the reference invalid. The
    // loop looks the client up again by id before each frame.
    const uint64_t id = client.id;
    for (;;) {
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [id](const Client& c) { return c.id == id; });
        if (it == clients_.end()) return;
        const int length = tcp_frame_length(it->pending);
        if (length < 0) {  // not a master's frame: hang up
            drop_client(it->fd);
            return;
        }
        const std::size_t total = static_cast<std::size_t>(length);
        // Either the header is incomplete (0) or the body is; the bytes wait in pending for the
        // next recv.
        if (length == 0 || it->pending.size() < total) return;
        std::vector<uint8_t> frame(it->pending.begin(), it->pending.begin() + total);
        it->pending.erase(it->pending.begin(), it->pending.begin() + total);
        handle_frame(*it, frame);
    }
}

// Works in two steps: under the lock it counts the request, copies the settings and builds the
// reply, then it sends without the lock, so a slow client does not block the test's calls. The
// fault is copied once, so a change midway cannot mix two faults in one request.
void FaultSlave::handle_frame(Client& client, const std::vector<uint8_t>& frame) {
    Fault fault;
    std::chrono::milliseconds lateBy;
    std::vector<uint8_t> reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        requestTimes_.push_back(std::chrono::steady_clock::now());
        fault = fault_;
        lateBy = lateBy_;
        switch (fault) {
            case Fault::None:
            case Fault::Late:
            case Fault::LateReads:
            case Fault::WrongTransactionId:
            case Fault::Truncated:
            case Fault::Trickle:
            case Fault::CloseAfterAnswer:
                // The tables are read or written now, even when the answer is late or spoilt. A
                // late read thus carries the values of the moment of the request, and a master
                // that repeats a write after a bad answer leaves two records.
                reply = answer(frame);
                break;  // carried out, answer spoilt
            case Fault::Exception:
                // The request is not carried out, so no write is recorded. Function 3 with the
                // default code 4 gives the PDU 0x83 0x04.
                reply = tcp_reply(frame, exception_pdu(frame[kMbapBytes], exceptionCode_));
                break;
            case Fault::Garbage: {
                noise_ ^= noise_ << 13;
                noise_ ^= noise_ >> 17;
                noise_ ^= noise_ << 5;
                // The length runs from 1 to kMaxTcpFrame.
                reply.resize(1 + noise_ % kMaxTcpFrame);
                for (uint8_t& byte : reply) {
                    noise_ = noise_ * 1664525u + 1013904223u;
                    // The high byte is taken because the low bits of such a generator repeat after
                    // short periods.
                    byte = static_cast<uint8_t>(noise_ >> 24);
                }
                break;
            }
            default:
                break;
        }
    }
    switch (fault) {
        case Fault::None:
        case Fault::Exception:
        case Fault::Garbage:
            send_all(client.fd, reply);
            break;
        case Fault::LateReads:
            if (frame[kMbapBytes] > 4) {  // a write
                send_all(client.fd, reply);
                break;
            }
            [[fallthrough]];
        case Fault::Late:
            delayed_.push_back({client.id, std::chrono::steady_clock::now() + lateBy, reply});
            break;
        case Fault::WrongTransactionId:
            // Changes the low byte of the transaction id; 0xFF wraps to 0 without a carry, which
            // still differs from the request's.
            reply[1] = static_cast<uint8_t>(reply[1] + 1);
            send_all(client.fd, reply);
            break;
        case Fault::Truncated:
            // Keeps the header and function code at least, yet stays short of the whole: an
            // 11-byte answer with one register is cut to 8, a 29-byte one with ten registers to
            // 14.
            reply.resize(std::max<std::size_t>(kMbapBytes + 1, reply.size() / 2));
            send_all(client.fd, reply);
            break;
        case Fault::Trickle: {
            std::chrono::milliseconds gap;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                gap = trickleEvery_;
            }
            // The first byte is due at once. With the default gap of 450 ms, the last byte of an
            // 11-byte answer is due 4.5 s later.
            auto due = std::chrono::steady_clock::now();
            for (uint8_t byte : reply) {
                delayed_.push_back({client.id, due, {byte}});
                due += gap;
            }
            break;
        }
        case Fault::CloseAfterAnswer:
            send_all(client.fd, reply);
            drop_client(client.fd);  // a plain close: the master sees a FIN after the answer
            break;
        case Fault::CloseMidRequest:
        case Fault::Refuse:
        case Fault::NoHandshake:
            // Refuse and NoHandshake get here when the fault was set after this turn had begun but
            // before the frame was handled.
            drop_client(client.fd);
            break;
        case Fault::Silent:
        case Fault::Flood:
            break;
    }
}

// Needs a frame that tcp_frame_length has accepted, so that the function code is there to read. A
// PDU too short to decode is refused before its function is looked at. A refused request leaves
// the tables and writes_ as they were.
std::vector<uint8_t> FaultSlave::answer(const std::vector<uint8_t>& frame) {
    const uint8_t function = frame[kMbapBytes];
    auto fail = [&](uint8_t code) { return tcp_reply(frame, exception_pdu(function, code)); };
    Request request;
    request.received = std::chrono::steady_clock::now();
    if (!decode_tcp(frame, request)) return fail(kIllegalValue);
    const int address = request.address;
    const int count = request.count;
    const std::vector<uint16_t>& values = request.values;
    // Address 9999 with count 2 gives 10001 and is refused; with count 1 it just fits.
    auto inRange = [&](int n) { return address + n <= kTableSize; };
    auto whole = [&] { return values.size() >= static_cast<std::size_t>(count); };
    switch (function) {
        case 1:
        case 2:
            // 2000 bits, like 125 registers below, fill 250 data bytes, which the one-byte count
            // can still express.
            if (count < 1 || count > 2000) return fail(kIllegalValue);
            if (!inRange(count)) return fail(kIllegalAddress);
            return tcp_reply(frame, bits_pdu(function, {coils_.begin() + address,
                                                        coils_.begin() + address + count}));
        case 3:
        case 4:
            if (count < 1 || count > 125) return fail(kIllegalValue);
            if (!inRange(count)) return fail(kIllegalAddress);
            return tcp_reply(frame, words_pdu(function, {registers_.begin() + address,
                                                         registers_.begin() + address + count}));
        case 5:
            // decode_pdu stores exactly one value for functions 5 and 6, so values[0] exists.
            if (values[0] != 0xFF00 && values[0] != 0) return fail(kIllegalValue);
            if (!inRange(1)) return fail(kIllegalAddress);
            coils_[address] = values[0] != 0;
            break;
        case 6:
            if (!inRange(1)) return fail(kIllegalAddress);
            registers_[address] = values[0];
            break;
        case 15:
            // The count and the data that arrived are checked apart, since the decoder stops where
            // the bytes end; without whole() the loop could read past values.
            if (count < 1 || count > 1968 || !whole()) return fail(kIllegalValue);
            if (!inRange(count)) return fail(kIllegalAddress);
            for (int i = 0; i < count; ++i) coils_[address + i] = static_cast<uint8_t>(values[i]);
            break;
        case 16:
            if (count < 1 || count > 123 || !whole()) return fail(kIllegalValue);
            if (!inRange(count)) return fail(kIllegalAddress);
            for (int i = 0; i < count; ++i) registers_[address + i] = values[i];
            break;
        default:
            return fail(kIllegalFunction);
    }
    // Only accepted writes get here: reads and refusals have returned.
    writes_.push_back(request);
    return tcp_reply(frame, write_echo_pdu(request));
}

void FaultSlave::send_due_answers() {
    const auto now = std::chrono::steady_clock::now();
    // Scans the whole list because due times need not be in order, for instance after the delay
    // was shortened. Going from front to back keeps one client's trickled bytes in sequence.
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        const uint64_t id = it->clientId;
        auto client = std::find_if(clients_.begin(), clients_.end(),
                                   [id](const Client& c) { return c.id == id; });
        // Bytes for a client that has gone are discarded.
        if (client != clients_.end()) send_all(client->fd, it->bytes);
        it = delayed_.erase(it);
    }
}

void FaultSlave::drop_client(int fd) {
    close(fd);
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [fd](const Client& c) { return c.fd == fd; }),
                   clients_.end());
    openClients_.store(static_cast<int>(clients_.size()));
}

}  // namespace mbm_test
