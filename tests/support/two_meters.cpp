// Test support: the two meters' responder: requests cut and checked by the codec, floats as words.
// The responder's thread alone reads and writes the pty; tests change its faults under mutex_.
#include "two_meters.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace mbm_test {

namespace {

constexpr std::size_t kReadLength = 8;  // unit, function 3, start, count, CRC
constexpr int kReadRegisters = 3;

uint16_t register_at(int unit, int address) {
    // Pairs start at 99, 101, ...: the blocks at 149 and 199 stay aligned with them.
    const int low = address - ((address - 99) & 1);
    const float value = meter_value(unit, low);
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return address == low ? static_cast<uint16_t>(bits & 0xFFFF)
                          : static_cast<uint16_t>(bits >> 16);
}

}  // namespace

float meter_value(int unit, int low) {
    if (unit == 1 && low == 99) return 10.0f;
    return static_cast<float>(unit * 1000 + low) + 0.5f;
}

TwoMeters::TwoMeters(const std::string& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) return;
    termios tio;
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    thread_ = std::thread([this] { serve(); });
}

TwoMeters::~TwoMeters() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

void TwoMeters::set_fault(int unit, Fault fault, int start) {
    if (fault != Fault::None && fault != Fault::Silent && fault != Fault::Exception) {
        refuse_fault("TwoMeters", fault);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                 [&](const UnitFault& f) {
                                     return f.unit == unit && (start < 0 || f.start == start);
                                 }),
                  faults_.end());
    faults_.push_back({unit, start, fault});
}

void TwoMeters::set_exception_code(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    exceptionCode_ = code;
}

std::vector<Request> TwoMeters::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void TwoMeters::serve() {
    std::vector<uint8_t> pending;
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        uint8_t bytes[256];
        const ssize_t got = read(fd_, bytes, sizeof bytes);
        if (got <= 0) continue;
        pending.insert(pending.end(), bytes, bytes + got);
        // The master sends only 8-byte reads; anything else means we are out of step by a byte.
        while (pending.size() >= kReadLength) {
            const std::vector<uint8_t> frame(pending.begin(), pending.begin() + kReadLength);
            Request request;
            request.received = std::chrono::steady_clock::now();
            if (frame[1] == kReadRegisters && decode_rtu(frame, request)) {
                answer(request);
                pending.erase(pending.begin(), pending.begin() + kReadLength);
            } else {
                pending.erase(pending.begin());
            }
        }
    }
}

void TwoMeters::answer(const Request& request) {
    const int unit = request.unitId;
    Fault fault = unit == 1 || unit == 2 ? Fault::None : Fault::Silent;  // nobody else on the line
    uint8_t exceptionCode;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        for (const UnitFault& f : faults_) {
            if (f.unit == unit && (f.start < 0 || f.start == request.address)) fault = f.fault;
        }
        exceptionCode = exceptionCode_;
    }
    if (fault == Fault::Silent || request.count < 1 || request.count > 125) return;
    std::vector<uint8_t> pdu;
    if (fault == Fault::Exception) {
        pdu = exception_pdu(kReadRegisters, exceptionCode);
    } else {
        std::vector<uint16_t> words;
        for (int i = 0; i < request.count; ++i)
            words.push_back(register_at(unit, request.address + i));
        pdu = words_pdu(kReadRegisters, words);
    }
    const std::vector<uint8_t> reply = rtu_reply(unit, pdu);
    if (write(fd_, reply.data(), reply.size()) < 0) return;  // the master is gone; nothing to tell
}

}  // namespace mbm_test
