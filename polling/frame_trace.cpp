// The frame trace: requests built and replies checked here as libmodbus checks its own, each frame
// logged in hexadecimal. Poll threads only, each numbering its own TCP requests; frames live in
// fixed buffers on the caller's stack.
#include "polling/frame_trace.h"

#include <modbus/modbus-tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "logging/logger.h"
#include "polling/function_codes.h"

namespace {

constexpr int kMaxAdu = MODBUS_TCP_MAX_ADU_LENGTH;  // the larger of the two transports
constexpr int kTcpHeader = 7;                       // transaction, protocol, length, unit
constexpr int kRtuChecksum = 2;

// A request as the driver hands it to libmodbus: unit id, function code, then the rest of the PDU.
struct Request {
    uint8_t bytes[MODBUS_MAX_PDU_LENGTH + 1];
    int length = 0;

    void add(uint8_t byte) { bytes[length++] = byte; }
    void add16(uint16_t word) {
        add(static_cast<uint8_t>(word >> 8));
        add(static_cast<uint8_t>(word & 0xFF));
    }
};

bool is_tcp(modbus_t* ctx) {
    return modbus_get_header_length(ctx) == kTcpHeader;
}

// The Modbus RTU check: CRC-16 with polynomial 0xA001, sent low byte first.
uint16_t crc16(const uint8_t* bytes, int length) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void log_frame(const char* name, const char* direction, const uint8_t* frame, int length) {
    char hex[3 * kMaxAdu + 1];
    int at = 0;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < length && i < kMaxAdu; ++i) {
        if (i > 0) hex[at++] = ' ';
        hex[at++] = kDigits[frame[i] >> 4];
        hex[at++] = kDigits[frame[i] & 0x0F];
    }
    hex[at] = '\0';
    Logger::log(Logger::INFO, "[%s] Trace %s: %s\n", name, direction, hex);
}

// The transaction id of this thread's next traced TCP request. A poll thread owns one connection,
// so its own counter numbers that connection's requests, and a late reply to an earlier one can
// never pass for the answer to the next.
thread_local uint16_t t_lastTransaction = 0;

// The request as it goes on the wire: the MBAP header with its transaction id on TCP, the CRC on
// RTU. Its length.
int build_adu(modbus_t* ctx, const Request& request, uint16_t transaction, uint8_t* adu) {
    int length = 0;
    if (is_tcp(ctx)) {
        const int follow = request.length;  // unit id and PDU
        adu[length++] = static_cast<uint8_t>(transaction >> 8);
        adu[length++] = static_cast<uint8_t>(transaction & 0xFF);
        adu[length++] = 0;  // protocol 0
        adu[length++] = 0;
        adu[length++] = static_cast<uint8_t>(follow >> 8);
        adu[length++] = static_cast<uint8_t>(follow & 0xFF);
    }
    for (int i = 0; i < request.length; ++i) adu[length++] = request.bytes[i];
    if (!is_tcp(ctx)) {
        const uint16_t crc = crc16(adu, length);
        adu[length++] = static_cast<uint8_t>(crc & 0xFF);
        adu[length++] = static_cast<uint8_t>(crc >> 8);
    }
    return length;
}

// Sends the request: on TCP the frame itself, as libmodbus sends its own (a raw request of
// libmodbus would carry transaction id 0); on RTU through libmodbus, which adds the CRC and drives
// the line's RTS. 0, or -1 with errno.
int send_request(modbus_t* ctx, const Request& request, const uint8_t* adu, int length) {
    if (!is_tcp(ctx)) return modbus_send_raw_request(ctx, request.bytes, request.length);
    const ssize_t sent =
        send(modbus_get_socket(ctx), adu, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent == length) return 0;
    if (sent >= 0) errno = EMBBADDATA;
    return -1;
}

// The length libmodbus expects of a correct reply to the request.
int expected_length(modbus_t* ctx, const Request& request) {
    const int function = request.bytes[1];
    const int count = (request.bytes[4] << 8) | request.bytes[5];
    int pdu = 5;  // function, address, value or quantity: every write's echo
    if (function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS) {
        pdu = 2 + (count + 7) / 8;
    } else if (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
               function == MODBUS_FC_READ_INPUT_REGISTERS) {
        pdu = 2 + 2 * count;
    }
    return modbus_get_header_length(ctx) + pdu + (is_tcp(ctx) ? 0 : kRtuChecksum);
}

// Checks a reply as libmodbus checks a confirmation: header, exception, length, function, number
// of values. 0 when correct; -1 with errno otherwise.
int check_reply(modbus_t* ctx, const Request& request, uint16_t transaction, const uint8_t* reply,
                int length) {
    const int offset = modbus_get_header_length(ctx);
    if (length <= offset) {  // the RTU check drops a reply from another unit
        errno = EMBBADSLAVE;
        return -1;
    }
    const int replyTransaction = (reply[0] << 8) | reply[1];
    if (is_tcp(ctx) && (replyTransaction != transaction || reply[2] != 0 || reply[3] != 0)) {
        errno = EMBBADDATA;  // another transaction or protocol
        return -1;
    }
    if (!is_tcp(ctx) && reply[0] != request.bytes[0]) {
        errno = EMBBADSLAVE;
        return -1;
    }
    const int function = reply[offset];
    if (function >= 0x80) {
        const bool valid = length == offset + 2 + (is_tcp(ctx) ? 0 : kRtuChecksum) &&
                           function - 0x80 == request.bytes[1];
        const int code = reply[offset + 1];
        errno = valid && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
        return -1;
    }
    if (length != expected_length(ctx, request) || function != request.bytes[1]) {
        errno = EMBBADDATA;
        return -1;
    }
    const int count = (request.bytes[4] << 8) | request.bytes[5];
    int asked = 1;
    int answered = 1;
    switch (function) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
            asked = (count + 7) / 8;
            answered = reply[offset + 1];
            break;
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
            asked = count;
            answered = reply[offset + 1] / 2;
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            asked = count;
            answered = (reply[offset + 3] << 8) | reply[offset + 4];
            break;
        default:
            break;
    }
    if (asked != answered) {
        errno = EMBBADDATA;
        return -1;
    }
    return 0;
}

// Sends the request and takes its reply into `reply`; the reply's length, or -1 with errno.
int transact(modbus_t* ctx, const char* name, const Request& request, uint8_t* reply) {
    uint8_t adu[kMaxAdu + kRtuChecksum];
    const uint16_t transaction = is_tcp(ctx) ? ++t_lastTransaction : 0;
    const int aduLength = build_adu(ctx, request, transaction, adu);
    log_frame(name, "TX", adu, aduLength);
    if (send_request(ctx, request, adu, aduLength) == -1) {
        const int error = errno;
        Logger::log(Logger::INFO, "[%s] Trace TX failed: %s\n", name, modbus_strerror(error));
        errno = error;
        return -1;
    }
    const int length = modbus_receive_confirmation(ctx, reply);
    if (length == -1) {
        const int error = errno;
        Logger::log(Logger::INFO, "[%s] Trace RX none: %s\n", name, modbus_strerror(error));
        errno = error;
        return -1;
    }
    log_frame(name, "RX", reply, length);
    return check_reply(ctx, request, transaction, reply, length) == -1 ? -1 : length;
}

Request request_for(const ModbusStringRecord& string, int function, uint16_t address,
                    uint16_t count) {
    Request request;
    request.add(static_cast<uint8_t>(string.SlaveID));
    request.add(static_cast<uint8_t>(function));
    request.add16(address);
    request.add16(count);
    return request;
}

}  // namespace

bool trace_enabled(const InterfaceRecord* interface) {
    return interface != nullptr && interface->Trace > 0;
}

int traced_read_data(modbus_t* ctx, const char* name, const ModbusStringRecord& string,
                     uint16_t* registers, uint8_t* coils) {
    // The refusals and their messages stay those of the untraced path; nothing is sent for them.
    if (!reads_allowed(string.FunctionCode) || string.No > read_limit(string.FunctionCode)) {
        return modbus_read_data(ctx, string, registers, coils);
    }
    const int count = static_cast<int>(string.No);
    const Request request =
        request_for(string, static_cast<int>(string.FunctionCode),
                    static_cast<uint16_t>(string.StartAddr), static_cast<uint16_t>(count));
    uint8_t reply[kMaxAdu];
    if (transact(ctx, name, request, reply) == -1) return -1;
    const uint8_t* data = reply + modbus_get_header_length(ctx) + 2;
    if (reads_registers(string.FunctionCode)) {
        for (int i = 0; i < count; ++i) {
            registers[i] = static_cast<uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
        }
    } else {
        for (int i = 0; i < count; ++i) coils[i] = (data[i / 8] >> (i % 8)) & 1;
    }
    return count;
}

int traced_write_data(modbus_t* ctx, const char* name, const ModbusStringRecord& string,
                      const uint16_t* data, uint16_t address, uint8_t count) {
    const int function = write_function(string.FunctionCode, count);
    if (function == 0) return modbus_write_data(ctx, string, data, address, count);
    Request request;
    switch (function) {
        case MODBUS_FC_WRITE_SINGLE_COIL:
            request = request_for(string, function, address, data[0] != 0 ? 0xFF00 : 0);
            break;
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            request = request_for(string, function, address, data[0]);
            break;
        case MODBUS_FC_WRITE_MULTIPLE_COILS: {
            request = request_for(string, function, address, count);
            const int bytes = (count + 7) / 8;
            request.add(static_cast<uint8_t>(bytes));
            for (int b = 0; b < bytes; ++b) {
                uint8_t packed = 0;
                for (int bit = 0; bit < 8 && 8 * b + bit < count; ++bit) {
                    if (slot_coil(data, 8 * b + bit) != 0) packed |= static_cast<uint8_t>(1 << bit);
                }
                request.add(packed);
            }
            break;
        }
        default:
            if (count > MODBUS_MAX_WRITE_REGISTERS) {  // as libmodbus refuses it, nothing is sent
                errno = EMBMDATA;
                return -1;
            }
            request = request_for(string, function, address, count);
            request.add(static_cast<uint8_t>(2 * count));
            for (int i = 0; i < count; ++i) request.add16(data[i]);
            break;
    }
    uint8_t reply[kMaxAdu];
    return transact(ctx, name, request, reply) == -1 ? -1 : count;
}
