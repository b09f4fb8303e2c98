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
// Bounds how long serve can sit in poll before it looks at stop_ again, and so how long the
// destructor's join waits on an idle line.
constexpr int kPollSliceMs = 20;

// Function codes other than 1 to 4 get the write echo. Nothing is stored, so a write does not
// change what a later read returns.
std::vector<uint8_t> answer_to(const Request& request) {
    std::vector<uint8_t> pdu;
    if (request.function == 1 || request.function == 2) {
        pdu = bits_pdu(request.function, std::vector<uint8_t>(request.count, 0));
    } else if (request.function == 3 || request.function == 4) {
        std::vector<uint16_t> words;
        for (int i = 0; i < request.count; ++i) {
            words.push_back(WireSlave::register_value(request.unitId, request.address + i));
        }
        pdu = words_pdu(request.function, words);
    } else {
        pdu = write_echo_pdu(request);
    }
    return rtu_reply(request.unitId, pdu);
}

}  // namespace

std::chrono::microseconds wire_time(int bytes, int baud) {
    // Widened before multiplying: with a 32-bit int the product would overflow from 215 bytes on.
    // Eight bytes at 9600 baud give 80000000 / 9600 = 8333 us, rounded down.
    return std::chrono::microseconds(static_cast<int64_t>(bytes) * kBitsPerCharacter * 1000000 /
                                     baud);
}

std::chrono::microseconds frame_silence(int baud) {
    if (baud > kFastBaud) return kFastSilence;
    // 3.5 characters in integers: 35 tenths times 100000, a tenth of a second's microseconds. 9600
    // baud gives 3645 us; 19200 still comes here and gives 1822 us.
    return std::chrono::microseconds(35LL * kBitsPerCharacter * 100000 / baud);
}

WireSlave::WireSlave(const std::string& device, int baud, std::set<int> units, bool wireTimed)
    : baud_(baud), wireTimed_(wireTimed), units_(std::move(units)) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    termios settings{};
    // Raw mode keeps the terminal layer from echoing, translating or line-buffering the binary
    // frames.
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
    thread_ = std::thread(&WireSlave::serve, this);
}

// The thread must be joined before the close, since it uses fd_ until it ends. After a failed open
// there is no thread to join.
WireSlave::~WireSlave() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

uint16_t WireSlave::register_value(int unitId, int address) {
    // The cast wraps modulo 65536: unit 2, address 100 reads 2100, while unit 66, address 0 reads
    // 464.
    return static_cast<uint16_t>(unitId * 1000 + address);
}

// A unit is silent simply by being absent from units_, so a unit never listed at construction
// behaves the same.
void WireSlave::set_fault(int unitId, Fault fault) {
    if (fault != Fault::Silent && fault != Fault::None) refuse_fault("WireSlave", fault);
    std::lock_guard<std::mutex> guard(mutex_);
    if (fault == Fault::None) {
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
        // Checked before the new bytes are appended, so only the old remainder is dropped.
        if (now - lastByte > kStaleFrame) buffer.clear();
        lastByte = now;
        buffer.insert(buffer.end(), bytes, bytes + got);
        // One read may carry several frames or part of one. A negative length discards the buffer;
        // a length of 8 with 5 bytes buffered waits for the next read.
        for (;;) {
            const int length = rtu_request_length(buffer);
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
    WireRequest request;
    if (!decode_rtu(frame, request)) return;
    request.requestBytes = static_cast<int>(frame.size());
    request.received = received;
    bool alive = false;
    {
        // The lock covers only the lookup, so callers are not held up during the timed sleep
        // below. A fault set after this point applies from the next request.
        std::lock_guard<std::mutex> guard(mutex_);
        alive = units_.count(request.unitId) != 0;
    }
    std::vector<uint8_t> answer;
    if (alive) {
        answer = answer_to(request);
        if (wireTimed_) {
            // Counted from the read, so time spent building the answer is not added. At 9600 baud,
            // 8 bytes in and 7 out wait 8333 + 3645 + 7291 = 19269 us.
            std::this_thread::sleep_until(received + wire_time(request.requestBytes, baud_) +
                                          frame_silence(baud_) +
                                          wire_time(static_cast<int>(answer.size()), baud_));
        }
        // Stamped before the write: the master cannot have the answer sooner, whereas a stamp after
        // it could fall behind the master's own reading when this thread is preempted.
        request.answered = std::chrono::steady_clock::now();
        request.responseBytes = static_cast<int>(answer.size());
    }
    {
        // Recorded before the answer goes out, so a trickled answer's request is seen at once.
        std::lock_guard<std::mutex> guard(mutex_);
        requests_.push_back(request);
    }
    const std::chrono::milliseconds gap(trickleGapMs_.load());
    std::size_t written = 0;
    // The descriptor is non-blocking, so a write may take nothing. Byte by byte, a 7-byte answer
    // needs 7 tries and has 100 spare before the rest is abandoned.
    const int attempts = static_cast<int>(answer.size()) + 100;
    for (int tries = 0; written < answer.size() && tries < attempts && !stop_; ++tries) {
        if (gap.count() > 0 && written > 0) std::this_thread::sleep_for(gap);
        const std::size_t chunk = gap.count() > 0 ? 1 : answer.size() - written;
        const ssize_t n = write(fd_, answer.data() + written, chunk);
        if (n > 0) written += static_cast<std::size_t>(n);
    }
}

}  // namespace mbm_test
