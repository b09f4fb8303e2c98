// The simulated slave's transport loops (TCP with many masters, RTU on a pty) and the replies
// from its map. serve() runs on the serving thread only; the map is shared under mapMutex_.
#include "sim_slave.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

constexpr int kTableSize = 65536;  // every address a request can name
constexpr int kBacklog = 16;
constexpr long kTickUs = 100000;
constexpr long kFrameSilenceUs = 20000;  // far above 3.5 characters at any line speed
constexpr int kMaxUnit = 247;
constexpr int kMinRtuFrame = 4;  // unit, function, CRC
constexpr int kLineBuffer = 2 * MODBUS_RTU_MAX_ADU_LENGTH;

uint16_t word_at(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::string error_text(const char* what, int savedErrno) {
    return std::string(what) + ": " + modbus_strerror(savedErrno);
}

// What a write request asked for, read back from the request itself; false for anything else,
// and for a request the library answers with an exception (bad count, beyond the map).
bool decode_write(const uint8_t* pdu, int pduLength, SlaveWrite& write) {
    if (pduLength < 5) return false;
    write.function = pdu[0];
    write.address = word_at(pdu + 1);
    write.values.clear();
    const int count = word_at(pdu + 3);
    switch (write.function) {
        case MODBUS_FC_WRITE_SINGLE_COIL:
            write.values.push_back(word_at(pdu + 3) == 0xFF00 ? 1 : 0);
            return true;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            write.values.push_back(word_at(pdu + 3));
            return true;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
            if (count < 1 || count > MODBUS_MAX_WRITE_BITS || pduLength < 6 ||
                pdu[5] != (count + 7) / 8 || 6 + pdu[5] > pduLength ||
                write.address + count > kTableSize) {
                return false;
            }
            for (int i = 0; i < count; ++i) write.values.push_back((pdu[6 + i / 8] >> (i % 8)) & 1);
            return true;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || pduLength < 6 ||
                pdu[5] != count * 2 || 6 + pdu[5] > pduLength ||
                write.address + count > kTableSize) {
                return false;
            }
            for (int i = 0; i < count; ++i) write.values.push_back(word_at(pdu + 6 + 2 * i));
            return true;
        default:
            return false;
    }
}

}  // namespace

int rtu_request_length(const uint8_t* frame, int available) {
    constexpr int kFixed = 8;  // unit, function, two words, CRC
    if (available < 2) return 0;
    switch (frame[1]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return kFixed;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            // unit, function, address, count, byte count, the bytes, CRC
            return available < 7 ? 0 : 9 + frame[6];
        default:
            return -1;
    }
}

uint16_t rtu_crc(const uint8_t* bytes, int length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    return crc;
}

bool split_pattern(uint32_t pattern, const std::string& order, uint16_t& first, uint16_t& second) {
    const uint16_t a = (pattern >> 24) & 0xFF, b = (pattern >> 16) & 0xFF;
    const uint16_t c = (pattern >> 8) & 0xFF, d = pattern & 0xFF;
    auto word = [](uint16_t high, uint16_t low) { return static_cast<uint16_t>(high << 8 | low); };
    if (order == "ABCD") {
        first = word(a, b), second = word(c, d);
    } else if (order == "CDAB") {
        first = word(c, d), second = word(a, b);
    } else if (order == "BADC") {
        first = word(b, a), second = word(d, c);
    } else if (order == "DCBA") {
        first = word(d, c), second = word(b, a);
    } else {
        return false;
    }
    return true;
}

SimSlave::SimSlave() {
    map_ = modbus_mapping_new(kTableSize, kTableSize, kTableSize, kTableSize);
}

SimSlave::~SimSlave() {
    if (context_ != nullptr) {
        modbus_set_socket(context_, -1);  // the sockets below are ours to close, not the context's
        modbus_free(context_);
    }
    if (listenSocket_ >= 0) close(listenSocket_);
    if (ptyMaster_ >= 0) close(ptyMaster_);
    if (ptySlave_ >= 0) close(ptySlave_);
    if (!link_.empty()) unlink(link_.c_str());
    if (map_ != nullptr) modbus_mapping_free(map_);
}

bool SimSlave::listen_tcp(const std::string& ip, int port, std::string& error) {
    if (map_ == nullptr) {
        error = "cannot allocate the register map";
        return false;
    }
    context_ = modbus_new_tcp(ip.c_str(), port);
    if (context_ == nullptr) {
        error = error_text("cannot create the TCP context", errno);
        return false;
    }
    listenSocket_ = modbus_tcp_listen(context_, kBacklog);
    if (listenSocket_ < 0) {
        const int saved = errno;
        error = error_text(("cannot listen on " + ip + ":" + std::to_string(port)).c_str(), saved);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port_ = ntohs(bound.sin_port);
    }
    return true;
}

bool SimSlave::open_pty(const std::string& link, const std::vector<int>& units,
                        std::string& error) {
    if (map_ == nullptr) {
        error = "cannot allocate the register map";
        return false;
    }
    ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (ptyMaster_ < 0 || grantpt(ptyMaster_) != 0 || unlockpt(ptyMaster_) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(ptyMaster_);
    if (name == nullptr) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    device_ = name;
    ptySlave_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
    if (ptySlave_ >= 0) {
        termios raw{};
        if (tcgetattr(ptySlave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(ptySlave_, TCSANOW, &raw);
        }
    }
    if (!link.empty()) {
        struct stat existing {};
        if (lstat(link.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) unlink(link.c_str());
        if (symlink(device_.c_str(), link.c_str()) != 0) {
            error = "cannot create the link " + link + ": " + std::strerror(errno);
            return false;
        }
        link_ = link;
    }
    context_ = modbus_new_rtu(device_.c_str(), 9600, 'N', 8, 1);
    if (context_ == nullptr) {
        error = error_text("cannot create the RTU context", errno);
        return false;
    }
    units_.assign(kMaxUnit + 1, false);
    for (const int unit : units) {
        if (unit < 1 || unit > kMaxUnit) {
            error = "unit " + std::to_string(unit) + " is not 1 to 247";
            return false;
        }
        units_[static_cast<std::size_t>(unit)] = true;
    }
    // The context answers in the requested unit's name; it never filters by its own one, since
    // the frames are taken off the line here.
    if (units.empty() || modbus_set_slave(context_, units.front()) != 0) {
        const int saved = errno;
        error = error_text("no unit to serve", saved);
        return false;
    }
    modbus_set_socket(context_, ptyMaster_);
    return true;
}

void SimSlave::answer(int length, const uint8_t* request) {
    int replied = 0;
    {
        std::lock_guard<std::mutex> lock(mapMutex_);
        replied = modbus_reply(context_, request, length, map_);
    }
    if (replied < 0 || !observer_) return;
    SlaveWrite write;
    const int header = modbus_get_header_length(context_);
    if (decode_write(request + header, length - header, write)) observer_(write);
}

bool SimSlave::serve(const std::atomic<bool>& stop, std::string& error) {
    if (context_ == nullptr) {
        error = "the slave has no transport";
        return false;
    }
    return ptyMaster_ >= 0 ? serve_pty(stop, error) : serve_tcp(stop, error);
}

bool SimSlave::serve_tcp(const std::atomic<bool>& stop, std::string& error) {
    std::vector<int> clients;
    uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop.load()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listenSocket_, &readable);
        int highest = listenSocket_;
        for (const int fd : clients) {
            FD_SET(fd, &readable);
            highest = std::max(highest, fd);
        }
        timeval tick{0, kTickUs};
        const int ready = select(highest + 1, &readable, nullptr, nullptr, &tick);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::string("select failed: ") + std::strerror(errno);
            break;
        }
        if (FD_ISSET(listenSocket_, &readable)) {
            const int client = accept(listenSocket_, nullptr, nullptr);
            if (client >= 0 && client < FD_SETSIZE) {
                clients.push_back(client);
            } else if (client >= 0) {
                close(client);  // beyond what select can watch
            }
        }
        for (auto it = clients.begin(); it != clients.end();) {
            if (!FD_ISSET(*it, &readable)) {
                ++it;
                continue;
            }
            modbus_set_socket(context_, *it);
            const int length = modbus_receive(context_, request);
            if (length > 0) answer(length, request);
            if (length < 0) {
                close(*it);  // the master went away or sent garbage
                it = clients.erase(it);
                continue;
            }
            ++it;
        }
    }
    modbus_set_socket(context_, -1);
    for (const int fd : clients) close(fd);
    return error.empty();
}

void SimSlave::take_rtu_frame(const uint8_t* frame, int length) {
    if (length < kMinRtuFrame) return;
    const uint16_t sent = static_cast<uint16_t>(frame[length - 2] | (frame[length - 1] << 8));
    if (rtu_crc(frame, length - 2) != sent) return;  // a real slave stays silent on a bad frame
    const int unit = frame[0];
    if (unit != 0 && (static_cast<std::size_t>(unit) >= units_.size() || !units_[unit])) return;
    answer(length, frame);  // the library sends no reply to a broadcast
}

// libmodbus's own RTU receive, after a frame for another unit, takes the next frame on the line
// for that unit's reply and drops it; on a line where that unit is absent the next request for
// this one would be lost. So frames are cut here: by the request's own length where its function
// tells it, else by the silence after it.
bool SimSlave::serve_pty(const std::atomic<bool>& stop, std::string& error) {
    uint8_t line[kLineBuffer];
    int held = 0;
    while (!stop.load()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(ptyMaster_, &readable);
        timeval wait{0, held > 0 ? kFrameSilenceUs : kTickUs};
        const int ready = select(ptyMaster_ + 1, &readable, nullptr, nullptr, &wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = std::string("select failed: ") + std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            if (held > 0) take_rtu_frame(line, held);  // the silence ends the frame
            held = 0;
            continue;
        }
        const ssize_t got =
            read(ptyMaster_, line + held, sizeof line - static_cast<std::size_t>(held));
        if (got <= 0) continue;
        held += static_cast<int>(got);
        for (;;) {
            const int length = rtu_request_length(line, held);
            if (length <= 0 || length > held) break;
            take_rtu_frame(line, length);
            std::memmove(line, line + length, static_cast<std::size_t>(held - length));
            held -= length;
        }
        if (held == static_cast<int>(sizeof line)) held = 0;  // no frame is this long: noise
    }
    return true;
}

}  // namespace host
