// Test support: the fake slaves' frame codec (MBAP and RTU framing, request decoding, replies).
// Pure functions on byte vectors; safe from any thread.
#include "frame_codec.h"

namespace mbm_test {

namespace {

constexpr std::size_t kPduFields = 5;  // function code, address, count or value
constexpr std::size_t kRtuCrcBytes = 2;

// High byte first, as Modbus sends its words: 0x01 0x2C gives 300. The caller makes sure that two
// bytes are there.
int word_at(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

void put_word(std::vector<uint8_t>& bytes, int value) {
    bytes.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

// False means fewer than five bytes, with the request left untouched. True does not promise
// complete data: for functions 15 and 16 values may hold fewer entries than count, which the
// caller has to compare.
bool decode_pdu(int unitId, const uint8_t* pdu, std::size_t length, Request& request) {
    if (length < kPduFields) return false;
    request.unitId = unitId;
    request.function = pdu[0];
    request.address = word_at(pdu + 1);
    request.count = 0;
    request.values.clear();
    switch (request.function) {
        case 1:
        case 2:
        case 3:
        case 4:
            request.count = word_at(pdu + 3);
            break;
        case 5:
        case 6:
            request.count = 1;
            request.values.push_back(static_cast<uint16_t>(word_at(pdu + 3)));
            break;
        case 15:
            request.count = word_at(pdu + 3);
            // The coils follow the byte count, eight to a byte, low bit first.
            for (int i = 0; i < request.count && 6u + i / 8 < length; ++i) {
                request.values.push_back((pdu[6 + i / 8] >> (i % 8)) & 1);
            }
            break;
        case 16:
            request.count = word_at(pdu + 3);
            // Both bytes of a register must be present: with count 2 and a PDU of 9 bytes, one
            // value is taken and the odd last byte is left out.
            for (int i = 0; i < request.count && 6u + 2 * i + 1 < length; ++i) {
                request.values.push_back(static_cast<uint16_t>(word_at(pdu + 6 + 2 * i)));
            }
            break;
        default:  // a function whose fields this codec does not know: its code and address only
            break;
    }
    return true;
}

// The byte count is a single byte, so at most 127 words fit; 128 would wrap it to 0.
std::vector<uint8_t> words_pdu(int function, const std::vector<uint16_t>& words) {
    std::vector<uint8_t> pdu{static_cast<uint8_t>(function),
                             static_cast<uint8_t>(2 * words.size())};
    for (uint16_t word : words) put_word(pdu, word);
    return pdu;
}

// The first bit goes into the lowest place, so 1, 0, 1 packs to 0x05. Ten bits take two bytes, the
// unused high bits of the last staying 0.
std::vector<uint8_t> bits_pdu(int function, const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> pdu{static_cast<uint8_t>(function),
                             static_cast<uint8_t>((bits.size() + 7) / 8)};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        uint8_t packed = 0;
        for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b) {
            packed = static_cast<uint8_t>(packed | (bits[i + b] != 0 ? 1 : 0) << b);
        }
        pdu.push_back(packed);
    }
    return pdu;
}

// Single writes echo the value, multiple writes the count.
std::vector<uint8_t> write_echo_pdu(const Request& request) {
    std::vector<uint8_t> pdu{static_cast<uint8_t>(request.function)};
    put_word(pdu, request.address);
    const bool single = request.function == 5 || request.function == 6;
    put_word(pdu, single && !request.values.empty() ? request.values.front() : request.count);
    return pdu;
}

std::vector<uint8_t> exception_pdu(int function, uint8_t code) {
    return {static_cast<uint8_t>(function | 0x80), code};
}

// Returns 0 while the header is incomplete and -1 for a length no frame can have. Otherwise it
// gives the full size, even if the rest has yet to arrive. The length field counts the unit id and
// PDU, not the 6 bytes up to its own end: a read request states 6 and takes 12.
int tcp_frame_length(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < kMbapBytes) return 0;
    const std::size_t total = 6 + static_cast<std::size_t>(word_at(&bytes[4]));
    if (total < kMbapBytes + 1 || total > kMaxTcpFrame) return -1;
    return static_cast<int>(total);
}

bool decode_tcp(const std::vector<uint8_t>& frame, Request& request) {
    if (frame.size() < kMbapBytes) return false;
    return decode_pdu(frame[kMbapBytes - 1], frame.data() + kMbapBytes, frame.size() - kMbapBytes,
                      request);
}

// The request must hold a whole MBAP header, since its ids are copied for the master to match the
// answer. The added 1 counts the unit id: an exception PDU of 2 bytes states 3, and the frame
// takes 9.
std::vector<uint8_t> tcp_reply(const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& pdu) {
    std::vector<uint8_t> out(request.begin(), request.begin() + 4);  // transaction + protocol id
    put_word(out, static_cast<int>(pdu.size() + 1));
    out.push_back(request[kMbapBytes - 1]);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

// The Modbus CRC, lowest bit first: 01 03 00 00 00 01 gives 0x0A84, sent as 84 0A. No data gives
// 0xFFFF.
uint16_t crc16(const uint8_t* data, std::size_t length) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    return crc;
}

bool crc_matches(const std::vector<uint8_t>& frame) {
    if (frame.size() < kRtuCrcBytes) return false;
    const std::size_t body = frame.size() - kRtuCrcBytes;
    const uint16_t crc = crc16(frame.data(), body);
    return frame[body] == (crc & 0xFF) && frame[body + 1] == (crc >> 8);
}

// RTU carries no length field, so the size follows from the function. Returns 0 when more bytes
// are needed to tell and -1 when the function gives no size. Writing two registers has byte count
// 4 and takes 13 bytes.
int rtu_request_length(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 2) return 0;
    const int function = bytes[1];
    if (function >= 1 && function <= 6) return 8;
    // Unit, function, address, count, byte count, the data, CRC.
    if (function == 15 || function == 16) return bytes.size() < 7 ? 0 : 9 + bytes[6];
    return -1;
}

bool decode_rtu(const std::vector<uint8_t>& frame, Request& request) {
    // The size check also keeps the subtraction below from wrapping. On a bad CRC the request
    // stays untouched.
    if (frame.size() < 1 + kRtuCrcBytes || !crc_matches(frame)) return false;
    return decode_pdu(frame[0], frame.data() + 1, frame.size() - 1 - kRtuCrcBytes, request);
}

std::vector<uint8_t> rtu_reply(int unitId, const std::vector<uint8_t>& pdu) {
    std::vector<uint8_t> frame{static_cast<uint8_t>(unitId)};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    // Computed before its own bytes are appended, over the unit id and PDU; the low byte goes
    // first, where crc_matches expects it.
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

}  // namespace mbm_test
