// Test support for the bench loop: the socat pty pair and the two-unit RTU responder.
// The responder's thread alone reads and writes the pty; tests change its settings under mutex_.
#include "two_meters.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

// Lets a test play two Modbus RTU meters without hardware. SocatPair starts socat and waits for
// the two linked ptys; TwoMeters opens one end and serves it from its own thread. There serve cuts
// the byte stream into checked requests, and answer records each one, then replies with data, an
// exception or nothing. Register contents are computed from meter_value, so a test can derive the
// same numbers.
extern char** environ;

namespace bench_test {

namespace {

constexpr int kRequestLength = 8;  // unit, function 3, start, count, CRC

// Modbus CRC-16, bit by bit with the reflected polynomial 0xA001. The single byte 0x01 gives
// 0x807E; on the wire the low byte goes first.
uint16_t crc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so the answer does not depend on its target.
    return lstat(path.c_str(), &st) == 0;
}

uint16_t register_at(int unit, int address) {
    // Pairs start at 99, 101, ...: the blocks at 149 and 199 stay aligned with them.
    const int low = address - ((address - 99) & 1);
    // Address 100 gives low = 99: 10.0f has the bits 0x41200000, so 99 holds 0x0000 and 100 holds
    // 0x4120.
    const float value = meter_value(unit, low);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return address == low ? static_cast<uint16_t>(bits & 0xFFFF)
                          : static_cast<uint16_t>(bits >> 16);
}

}  // namespace

float meter_value(int unit, int low) {
    if (unit == 1 && low == 99) return 10.0f;
    // Unit 2 at 149 gives 2149.5. The half is exact in a float, so two printed decimals show the
    // value unrounded.
    return static_cast<float>(unit * 1000 + low) + 0.5f;
}

SocatPair::SocatPair() {
    static std::atomic<int> serial{0};
    const std::string base =
        "/tmp/benchloop-" + std::to_string(getpid()) + "-" + std::to_string(serial.fetch_add(1));
    near_ = base + "-near";
    far_ = base + "-far";
    const std::string a = "pty,raw,echo=0,link=" + near_;
    const std::string b = "pty,raw,echo=0,link=" + far_;
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()),
                    const_cast<char*>(b.c_str()), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) != 0) {
        // The destructor skips a pid of 0 or less; kill(-1) would signal every process this user
        // may signal.
        pid_ = -1;
        return;
    }
    // Waits up to 500 times 10 ms, about 5 s, for both links.
    for (int i = 0; i < 500 && !(exists(near_) && exists(far_)); ++i) usleep(10'000);
    ok_ = exists(near_) && exists(far_);
}

SocatPair::~SocatPair() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    unlink(near_.c_str());
    unlink(far_.c_str());
}

TwoMeters::TwoMeters(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) return;
    termios tio;
    if (tcgetattr(fd_, &tio) == 0) {
        // Raw mode keeps the terminal layer from echoing, translating or line-buffering binary
        // frames.
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    thread_ = std::thread([this] { serve(); });
}

TwoMeters::~TwoMeters() {
    stop_ = true;
    // The join comes before close so that the thread does not poll a closed descriptor; its 20 ms
    // poll timeout bounds the wait when the line is idle.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void TwoMeters::set_silent(int unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_[unit] = true;
}

void TwoMeters::set_exception(int unit, int start, uint8_t code) {
    // There is one exception slot, so a later call replaces the earlier one.
    std::lock_guard<std::mutex> lock(mutex_);
    exceptionUnit_ = unit;
    exceptionStart_ = start;
    exceptionCode_ = code;
}

std::vector<ReadRequest> TwoMeters::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TwoMeters::serve() {
    uint8_t pending[256];
    std::size_t have = 0;
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        // A request may arrive in pieces. The inner loop leaves at most 7 bytes, so there is
        // always room to read.
        const ssize_t got = read(fd_, pending + have, sizeof pending - have);
        if (got <= 0) continue;
        have += static_cast<std::size_t>(got);
        // The master sends only 8-byte read requests; a bad CRC means we are out of step.
        while (have >= kRequestLength) {
            const uint16_t crc = pending[6] | (pending[7] << 8);
            if (pending[1] == 3 && crc16(pending, 6) == crc) {
                answer(pending);
                have -= kRequestLength;
                std::memmove(pending, pending + kRequestLength, have);
            } else {
                // Dropping one byte at a time finds the next valid frame after noise.
                --have;
                std::memmove(pending, pending + 1, have);
            }
        }
    }
}

void TwoMeters::answer(const uint8_t* request) {
    const int unit = request[0];
    const int start = (request[2] << 8) | request[3];
    const int count = (request[4] << 8) | request[5];
    bool silent = true;
    uint8_t exception = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({unit, start, count, std::chrono::steady_clock::now()});
        // Other unit ids stay silent and do not index the array.
        if (unit == 1 || unit == 2) silent = silent_[unit];
        if (unit == exceptionUnit_ && start == exceptionStart_) exception = exceptionCode_;
    }
    // Silence wins over an exception. With 125 registers the reply is 3 + 250 + 2 = 255 bytes,
    // exactly the buffer.
    if (silent || count < 1 || count > 125) return;

    uint8_t reply[5 + 2 * 125];
    std::size_t length = 0;
    reply[length++] = static_cast<uint8_t>(unit);
    if (exception != 0) {
        // Function 3 with the high bit set marks an exception reply.
        reply[length++] = 0x83;
        reply[length++] = exception;
    } else {
        reply[length++] = 3;
        reply[length++] = static_cast<uint8_t>(2 * count);
        for (int i = 0; i < count; ++i) {
            const uint16_t word = register_at(unit, start + i);
            reply[length++] = static_cast<uint8_t>(word >> 8);
            reply[length++] = static_cast<uint8_t>(word & 0xFF);
        }
    }
    const uint16_t crc = crc16(reply, length);
    reply[length++] = static_cast<uint8_t>(crc & 0xFF);
    reply[length++] = static_cast<uint8_t>(crc >> 8);
    if (write(fd_, reply, length) < 0) return;  // the master is gone; nothing to tell
}

}  // namespace bench_test
