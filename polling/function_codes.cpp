// Function-code dispatch: maps a string's FunctionCode onto the libmodbus read and write calls.
// Poll threads only, on their own context; no lock is taken here.
#include "polling/function_codes.h"

#include <cerrno>

#include "logging/logger.h"

namespace {

constexpr uint32_t kMaxReadRegisters = MODBUS_MAX_READ_REGISTERS;  // 125
// Coils arrive one byte each, so the buffer, not the protocol's 2000, is the bound.
constexpr uint32_t kMaxReadBits = READ_BUFFER_ENTRIES;

}  // namespace

bool reads_allowed(uint32_t functionCode) {
    return functionCode >= 1 && functionCode <= 4;
}

bool writes_allowed(uint32_t functionCode) {
    return functionCode == 1 || functionCode == 3;
}

uint32_t read_limit(uint32_t functionCode) {
    switch (functionCode) {
        case 1:
        case 2:
            return kMaxReadBits;
        case 3:
        case 4:
            return kMaxReadRegisters;
        default:
            return 0;
    }
}

int modbus_read_data(modbus_t* ctx, const ModbusStringRecord& string, uint16_t* registers,
                     uint8_t* coils) {
    Logger::log(Logger::DEBUG, " no of reg : %d  || function code %d \r\n ", string.No,
                string.FunctionCode);
    if (!reads_allowed(string.FunctionCode)) {
        Logger::log(Logger::ERROR, "[%s] Unsupported function code: %d\n", string.InterfaceName,
                    string.FunctionCode);
        return -1;
    }
    if (string.No > read_limit(string.FunctionCode)) {
        errno = EMBMDATA;  // the caller's buffers hold no more; nothing is sent
        return -1;
    }
    const int address = static_cast<int>(string.StartAddr);
    const int count = static_cast<int>(string.No);
    switch (string.FunctionCode) {
        case 1:
            return modbus_read_bits(ctx, address, count, coils);
        case 2:
            return modbus_read_input_bits(ctx, address, count, coils);
        case 3:
            return modbus_read_registers(ctx, address, count, registers);
        default:
            return modbus_read_input_registers(ctx, address, count, registers);
    }
}

int modbus_write_data(modbus_t* ctx, const ModbusStringRecord& string, const uint16_t* data,
                      uint16_t address, uint8_t count) {
    if (!writes_allowed(string.FunctionCode)) {
        Logger::log(Logger::INFO, "[%s] Unknown read function code: %d\n", string.InterfaceName,
                    string.FunctionCode);
        return -1;
    }
    const bool single = count <= 1;
    if (string.FunctionCode == 1) {
        if (single) {
            Logger::log(Logger::DEBUG, " coil write address : %d ", address);
            return modbus_write_bit(ctx, address, data[0]);
        }
        // One coil per byte of the slot, low byte of each word first.
        uint8_t states[UINT8_MAX];
        for (int i = 0; i < count; ++i) {
            states[i] = static_cast<uint8_t>(data[i / 2] >> (8 * (i % 2)));
        }
        return modbus_write_bits(ctx, address, count, states);
    }
    if (single) return modbus_write_register(ctx, address, data[0]);
    return modbus_write_registers(ctx, address, count, data);
}
