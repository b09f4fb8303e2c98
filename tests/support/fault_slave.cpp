// The fault-injecting Modbus TCP slave: MBAP framing, the eight function codes, and the faults.
// The server thread owns the sockets; the tables, records and fault are shared under mutex_.
#include "fault_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace mbm_reliability {

namespace {

constexpr std::size_t kHeaderBytes = 7;  // transaction id, protocol id, length, unit id
constexpr std::size_t kMaxFrame = 260;
constexpr int kIdleWaitMs = 20;

uint16_t word_at(const std::vector<uint8_t>& bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void put_word(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

// The whole answer frame: the request's transaction and unit ids around the given PDU.
std::vector<uint8_t> frame_for(const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& pdu) {
    std::vector<uint8_t> out(request.begin(), request.begin() + 4);  // transaction + protocol id
    put_word(out, static_cast<uint16_t>(pdu.size() + 1));
    out.push_back(request[6]);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

std::vector<uint8_t> exception_pdu(uint8_t function, uint8_t code) {
    return {static_cast<uint8_t>(function | 0x80), code};
}

}  // namespace

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "None";
        case Fault::Silent:
            return "Silent";
        case Fault::Late:
            return "Late";
        case Fault::LateReads:
            return "LateReads";
        case Fault::Exception:
            return "Exception";
        case Fault::WrongTransactionId:
            return "WrongTransactionId";
        case Fault::Truncated:
            return "Truncated";
        case Fault::Garbage:
            return "Garbage";
        case Fault::CloseMidRequest:
            return "CloseMidRequest";
        case Fault::Refuse:
            return "Refuse";
        case Fault::Trickle:
            return "Trickle";
        case Fault::Flood:
            return "Flood";
        case Fault::NoHandshake:
            return "NoHandshake";
    }
    return "?";
}

struct FaultSlave::Client {
    uint64_t id;
    int fd;
    std::vector<uint8_t> pending;  // bytes received that do not yet make a whole frame
};

struct FaultSlave::Delayed {
    uint64_t clientId;
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
};

FaultSlave::FaultSlave() : registers_(kTableSize, 0), coils_(kTableSize, 0) {
    if (pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (!open_listener()) {
        close(wakeFds_[0]);
        close(wakeFds_[1]);
        throw std::runtime_error("fault slave cannot listen on 127.0.0.1");
    }
    thread_ = std::thread(&FaultSlave::serve, this);
}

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

void FaultSlave::set_fault(Fault fault) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = fault;
    }
    wake();
}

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

void FaultSlave::set_register(int address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address >= 0 && address < kTableSize) registers_[address] = value;
}

void FaultSlave::set_coil(int address, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (address >= 0 && address < kTableSize) coils_[address] = on ? 1 : 0;
}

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

std::vector<RecordedWrite> FaultSlave::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<RecordedWrite> FaultSlave::take_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedWrite> taken;
    taken.swap(writes_);
    return taken;
}

bool FaultSlave::open_listener() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));  // 0 the first time: any free port
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return false;
    }
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    return true;
}

void FaultSlave::close_listener() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

void FaultSlave::wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(wakeFds_[1], &byte, 1);
}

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
            delayed_.clear();
            close_listener();
            if (fault == Fault::NoHandshake && stallFd_ < 0) stall_listener();
        } else {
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
        while (read(wakeFds_[0], drained, sizeof drained) > 0) {
        }
        if (listenFd_ >= 0) {
            for (;;) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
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

void FaultSlave::read_client(Client& client) {
    uint8_t buffer[1024];
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop_client(client.fd);
        return;
    }
    if (n < 0) return;
    client.pending.insert(client.pending.end(), buffer, buffer + n);
    const uint64_t id = client.id;
    for (;;) {
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [id](const Client& c) { return c.id == id; });
        if (it == clients_.end() || it->pending.size() < kHeaderBytes) return;
        const std::size_t total = 6 + word_at(it->pending, 4);
        if (total < kHeaderBytes + 1 || total > kMaxFrame) {  // not a master's frame: hang up
            drop_client(it->fd);
            return;
        }
        if (it->pending.size() < total) return;
        std::vector<uint8_t> frame(it->pending.begin(), it->pending.begin() + total);
        it->pending.erase(it->pending.begin(), it->pending.begin() + total);
        handle_frame(*it, frame);
    }
}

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
                reply = answer(frame);
                break;  // carried out, answer spoilt
            case Fault::Exception:
                reply = frame_for(frame, exception_pdu(frame[7], exceptionCode_));
                break;
            case Fault::Garbage: {
                noise_ ^= noise_ << 13;
                noise_ ^= noise_ >> 17;
                noise_ ^= noise_ << 5;
                reply.resize(1 + noise_ % kMaxFrame);
                for (uint8_t& byte : reply) {
                    noise_ = noise_ * 1664525u + 1013904223u;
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
            if (frame[7] > 4) {
                send_all(client.fd, reply);
                break;
            }
            [[fallthrough]];
        case Fault::Late:
            delayed_.push_back({client.id, std::chrono::steady_clock::now() + lateBy, reply});
            break;
        case Fault::WrongTransactionId:
            reply[1] = static_cast<uint8_t>(reply[1] + 1);
            send_all(client.fd, reply);
            break;
        case Fault::Truncated:
            reply.resize(std::max<std::size_t>(kHeaderBytes + 1, reply.size() / 2));
            send_all(client.fd, reply);
            break;
        case Fault::Trickle: {
            std::chrono::milliseconds gap;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                gap = trickleEvery_;
            }
            auto due = std::chrono::steady_clock::now();
            for (uint8_t byte : reply) {
                delayed_.push_back({client.id, due, {byte}});
                due += gap;
            }
            break;
        }
        case Fault::CloseMidRequest:
        case Fault::Refuse:
        case Fault::NoHandshake:
            drop_client(client.fd);
            break;
        case Fault::Silent:
        case Fault::Flood:
            break;
    }
}

std::vector<uint8_t> FaultSlave::answer(const std::vector<uint8_t>& frame) {
    const uint8_t function = frame[7];
    auto fail = [&](uint8_t code) { return frame_for(frame, exception_pdu(function, code)); };
    if (frame.size() < 12) return fail(3);
    const int address = word_at(frame, 8);
    const int count = word_at(frame, 10);
    auto inRange = [&](int n) { return address + n <= kTableSize; };
    std::vector<uint8_t> pdu{function};
    RecordedWrite written{frame[6], function, address, {}};
    switch (function) {
        case 1:
        case 2: {
            if (count < 1 || count > 2000) return fail(3);
            if (!inRange(count)) return fail(2);
            pdu.push_back(static_cast<uint8_t>((count + 7) / 8));
            for (int i = 0; i < count; i += 8) {
                uint8_t packed = 0;
                for (int b = 0; b < 8 && i + b < count; ++b)
                    packed = static_cast<uint8_t>(packed | coils_[address + i + b] << b);
                pdu.push_back(packed);
            }
            return frame_for(frame, pdu);
        }
        case 3:
        case 4:
            if (count < 1 || count > 125) return fail(3);
            if (!inRange(count)) return fail(2);
            pdu.push_back(static_cast<uint8_t>(2 * count));
            for (int i = 0; i < count; ++i) put_word(pdu, registers_[address + i]);
            return frame_for(frame, pdu);
        case 5:
            if (count != 0xFF00 && count != 0) return fail(3);
            if (!inRange(1)) return fail(2);
            coils_[address] = count != 0;
            written.values.push_back(static_cast<uint16_t>(count));
            break;
        case 6:
            if (!inRange(1)) return fail(2);
            registers_[address] = static_cast<uint16_t>(count);
            written.values.push_back(static_cast<uint16_t>(count));
            break;
        case 15:
            if (count < 1 || count > 1968 || frame.size() < 13 ||
                frame.size() < 13u + (count + 7) / 8)
                return fail(3);
            if (!inRange(count)) return fail(2);
            for (int i = 0; i < count; ++i) {
                const uint8_t on = (frame[13 + i / 8] >> (i % 8)) & 1;
                coils_[address + i] = on;
                written.values.push_back(on);
            }
            break;
        case 16:
            if (count < 1 || count > 123 || frame.size() < 13u + 2u * count) return fail(3);
            if (!inRange(count)) return fail(2);
            for (int i = 0; i < count; ++i) {
                registers_[address + i] = word_at(frame, 13 + 2 * i);
                written.values.push_back(registers_[address + i]);
            }
            break;
        default:
            return fail(1);
    }
    writes_.push_back(written);
    // Writes echo the address and the value (5, 6) or the count (15, 16).
    return frame_for(frame, std::vector<uint8_t>(frame.begin() + 7, frame.begin() + 12));
}

void FaultSlave::send_all(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd one{fd, POLLOUT, 0};
            if (poll(&one, 1, 100) > 0) continue;
        }
        return;  // the master went away; its next read finds out
    }
}

void FaultSlave::send_due_answers() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = delayed_.begin(); it != delayed_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        const uint64_t id = it->clientId;
        auto client = std::find_if(clients_.begin(), clients_.end(),
                                   [id](const Client& c) { return c.id == id; });
        if (client != clients_.end()) send_all(client->fd, it->bytes);
        it = delayed_.erase(it);
    }
}

// Fills every client's socket buffer with noise, so a reader that drains until the socket is empty
// never gets there.
void FaultSlave::flood_clients() {
    uint8_t noise[16384];
    for (uint8_t& byte : noise) {
        noise_ = noise_ * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(noise_ >> 24);
    }
    for (const Client& client : clients_) {
        for (int i = 0; i < 16; ++i) {
            if (send(client.fd, noise, sizeof noise, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
        }
    }
}

// Listens on the slave's port with a backlog of 0 and fills that queue with connections of its
// own that nobody accepts: the kernel then drops every further SYN, so a master's connect never
// completes and never fails either, until its own timeout.
bool FaultSlave::stall_listener() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 0) != 0) {
        close(fd);
        return false;
    }
    stallFd_ = fd;
    for (int i = 0; i < 2; ++i) {  // a backlog of 0 still queues one connection
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) break;
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillerFds_.push_back(filler);
    }
    return true;
}

void FaultSlave::end_stall() {
    for (int fd : fillerFds_) close(fd);
    fillerFds_.clear();
    if (stallFd_ >= 0) close(stallFd_);
    stallFd_ = -1;
}

void FaultSlave::drop_client(int fd) {
    close(fd);
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [fd](const Client& c) { return c.fd == fd; }),
                   clients_.end());
    openClients_.store(static_cast<int>(clients_.size()));
}

}  // namespace mbm_reliability
