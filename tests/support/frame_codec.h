// Test support: the fake slaves' own Modbus framing (TCP MBAP, RTU with CRC-16), request decoding
// and reply building; apart from the driver's and libmodbus's codec on purpose. Pure; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbm_test {

// One request as a slave received it, whatever it answered.
struct Request {
    int unitId = 0;
    int function = 0;              // Modbus function code: 1..6, 15, 16
    int address = 0;               // first coil or register address
    int count = 0;                 // items asked for (reads) or written (writes; 1 for 5 and 6)
    std::vector<uint16_t> values;  // writes only: fn 5 the raw word (0xFF00 / 0), fn 6 and 16 the
                                   // words, fn 15 one entry per coil (0 or 1)
    std::chrono::steady_clock::time_point received;  // when the slave had read it whole
    bool isWrite() const {
        return function == 5 || function == 6 || function == 15 || function == 16;
    }
};

// Decodes a request PDU (function code first) sent to unitId. False, with request untouched,
// when the PDU is too short for a function, an address and a count or value; the values of 15 and
// 16 stop where the PDU does, so fewer than count of them means a truncated request.
bool decode_pdu(int unitId, const uint8_t* pdu, std::size_t length, Request& request);

// Reply PDUs: registers (3, 4), bits packed low bit first (1, 2), a write's echo of its address
// and its value (5, 6) or count (15, 16), an exception.
std::vector<uint8_t> words_pdu(int function, const std::vector<uint16_t>& words);
std::vector<uint8_t> bits_pdu(int function, const std::vector<uint8_t>& bits);
std::vector<uint8_t> write_echo_pdu(const Request& request);
std::vector<uint8_t> exception_pdu(int function, uint8_t code);

// Modbus TCP: transaction id, protocol id, length, unit id, then the PDU.
constexpr std::size_t kMbapBytes = 7;
constexpr std::size_t kMaxTcpFrame = 260;
// Bytes of the frame that starts `bytes`: 0 while its header is incomplete, -1 when the header
// announces no frame a master sends (shorter than a function code, or too long).
int tcp_frame_length(const std::vector<uint8_t>& bytes);
// Decodes a whole request frame (its length taken as the frame's); as decode_pdu.
bool decode_tcp(const std::vector<uint8_t>& frame, Request& request);
// The reply to a request frame: the request's transaction, protocol and unit ids around pdu.
std::vector<uint8_t> tcp_reply(const std::vector<uint8_t>& request,
                               const std::vector<uint8_t>& pdu);

// Modbus RTU: unit id, PDU, CRC-16 (start 0xFFFF, reflected polynomial 0xA001, low byte first).
uint16_t crc16(const uint8_t* data, std::size_t length);
// True when the frame's last two bytes are the CRC of those before them.
bool crc_matches(const std::vector<uint8_t>& frame);
// Bytes of the request that starts `bytes` (functions 1..6, 15, 16): 0 while they do not tell yet,
// -1 for any other function.
int rtu_request_length(const std::vector<uint8_t>& bytes);
// Decodes a whole request frame; false when its CRC is wrong, else as decode_pdu.
bool decode_rtu(const std::vector<uint8_t>& frame, Request& request);
// Unit id, pdu and their CRC.
std::vector<uint8_t> rtu_reply(int unitId, const std::vector<uint8_t>& pdu);

}  // namespace mbm_test
