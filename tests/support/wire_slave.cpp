// Test support: the wire-timed RTU line of several units (frames cut by their length, CRC checked).
// The server thread owns the descriptor; mutex_ guards the unit set and the request records.
#include "wire_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace mbm_test {

namespace {

constexpr int kBitsPerCharacter = 10;
constexpr int kFastBaud = 19200;
constexpr std::chrono::microseconds kFastSilence{1750};
// A frame left incomplete this long is noise; the buffer starts over.
constexpr auto kStaleFrame = std::chrono::milliseconds(50);
constexpr int kPollSliceMs = 20;

uint16_t crc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void append_crc(std::vector<uint8_t>& frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

int word_at(const std::vector<uint8_t>& frame, std::size_t at) {
    return (frame[at] << 8) | frame[at + 1];
}

// Bytes of the request whose first bytes are in buffer, or 0 while they do not tell; -1 for a
// function this line does not know.
int expected_length(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < 2) return 0;
    const int function = buffer[1];
    if (function >= 1 && function <= 6) return 8;
    if (function == 15 || function == 16) return buffer.size() < 7 ? 0 : 9 + buffer[6];
    return -1;
}

std::vector<uint8_t> answer_to(const std::vector<uint8_t>& request) {
    const int unit = request[0];
    const int function = request[1];
    const int address = word_at(request, 2);
    const int count = word_at(request, 4);
    std::vector<uint8_t> answer{request[0], request[1]};
    if (function == 1 || function == 2) {
        answer.push_back(static_cast<uint8_t>((count + 7) / 8));
        answer.insert(answer.end(), (count + 7) / 8, 0);
    } else if (function == 3 || function == 4) {
        answer.push_back(static_cast<uint8_t>(2 * count));
        for (int i = 0; i < count; ++i) {
            const uint16_t value = WireSlave::register_value(unit, address + i);
            answer.push_back(static_cast<uint8_t>(value >> 8));
            answer.push_back(static_cast<uint8_t>(value & 0xFF));
        }
    } else {  // writes: 5 and 6 echo the request, 15 and 16 its address and count
        answer.assign(request.begin(), request.begin() + 6);
    }
    append_crc(answer);
    return answer;
}

}  // namespace

std::chrono::microseconds wire_time(int bytes, int baud) {
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * kBitsPerCharacter * 1000000 /
                                     baud);
}

std::chrono::microseconds frame_silence(int baud) {
    if (baud > kFastBaud) return kFastSilence;
    return std::chrono::microseconds(35LL * kBitsPerCharacter * 100000 / baud);
}

WireSlave::WireSlave(const std::string& device, int baud, std::set<int> units, bool wireTimed)
    : baud_(baud), wireTimed_(wireTimed), units_(std::move(units)) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
    thread_ = std::thread(&WireSlave::serve, this);
}

WireSlave::~WireSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

uint16_t WireSlave::register_value(int unitId, int address) {
    return static_cast<uint16_t>(unitId * 1000 + address);
}

void WireSlave::set_unit_alive(int unitId, bool alive) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (alive) {
        units_.insert(unitId);
    } else {
        units_.erase(unitId);
    }
}

std::vector<WireRequest> WireSlave::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

int WireSlave::request_count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(requests_.size());
}

void WireSlave::clear_requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
}

void WireSlave::serve() {
    std::vector<uint8_t> buffer;
    auto lastByte = std::chrono::steady_clock::now();
    while (!stop_) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, kPollSliceMs) <= 0) continue;
        uint8_t bytes[512];
        const ssize_t got = read(fd_, bytes, sizeof bytes);
        if (got <= 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastByte > kStaleFrame) buffer.clear();
        lastByte = now;
        buffer.insert(buffer.end(), bytes, bytes + got);
        for (;;) {
            const int length = expected_length(buffer);
            if (length < 0) buffer.clear();
            if (length <= 0 || buffer.size() < static_cast<std::size_t>(length)) break;
            const std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + length);
            buffer.erase(buffer.begin(), buffer.begin() + length);
            handle(frame, now);
        }
    }
}

void WireSlave::handle(const std::vector<uint8_t>& frame,
                       std::chrono::steady_clock::time_point received) {
    const uint16_t crc = crc16(frame.data(), frame.size() - 2);
    if (frame[frame.size() - 2] != (crc & 0xFF) || frame[frame.size() - 1] != (crc >> 8)) return;
    WireRequest request;
    request.unitId = frame[0];
    request.function = frame[1];
    request.address = word_at(frame, 2);
    request.count = request.function == 5 || request.function == 6 ? 1 : word_at(frame, 4);
    request.requestBytes = static_cast<int>(frame.size());
    request.received = received;
    bool alive = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        alive = units_.count(request.unitId) != 0;
    }
    if (alive) {
        const std::vector<uint8_t> answer = answer_to(frame);
        if (wireTimed_) {
            std::this_thread::sleep_until(received + wire_time(request.requestBytes, baud_) +
                                          frame_silence(baud_) +
                                          wire_time(static_cast<int>(answer.size()), baud_));
        }
        std::size_t written = 0;
        for (int tries = 0; written < answer.size() && tries < 100; ++tries) {
            const ssize_t n = write(fd_, answer.data() + written, answer.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        request.responseBytes = static_cast<int>(answer.size());
        request.answered = std::chrono::steady_clock::now();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(request);
}

}  // namespace mbm_test
