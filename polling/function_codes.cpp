// Function-code dispatch: maps a string's FunctionCode onto the libmodbus read and write calls.
// Poll threads only, on their own context; no lock is taken here.
#include "polling/function_codes.h"

#include <cerrno>

#include "logging/logger.h"

// Turns a string's function code and item count into one libmodbus call, refusing unsuitable codes
// before anything is sent. Reads switch on the code itself; writes go through write_function,
// which also weighs the count, and coil slots are unpacked by slot_coil. The assertion keeps the
// driver's read limits equal to the library's, so a block that passes the check here is not too
// long for libmodbus.
static_assert(PROTOCOL_MAX_READ_REGISTERS == MODBUS_MAX_READ_REGISTERS &&
                  PROTOCOL_MAX_READ_BITS == MODBUS_MAX_READ_BITS,
              "the driver's read limits are the library's");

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
    // This must come before the switch: write_function gives 0 for such a code, and the default
    // branch would send that as a register write.
    if (!writes_allowed(string.FunctionCode)) {
        Logger::log(Logger::INFO, "[%s] Unknown read function code: %d\n", string.InterfaceName,
                    string.FunctionCode);
        return -1;
    }
    switch (write_function(string.FunctionCode, count)) {
        case MODBUS_FC_WRITE_SINGLE_COIL:
            Logger::log(Logger::DEBUG, " coil write address : %d ", address);
            // The whole first word decides the state, so any nonzero value switches the coil on.
            return modbus_write_bit(ctx, address, data[0]);
        case MODBUS_FC_WRITE_MULTIPLE_COILS: {
            // Large enough for any count, since a uint8_t ends at 255. libmodbus takes one byte
            // per coil here and packs the bits itself.
            uint8_t states[UINT8_MAX];
            for (int i = 0; i < count; ++i) states[i] = slot_coil(data, i);
            return modbus_write_bits(ctx, address, count, states);
        }
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return modbus_write_register(ctx, address, data[0]);
        // Only function 16 gets here. A count above MODBUS_MAX_WRITE_REGISTERS is refused by
        // libmodbus with EMBMDATA.
        default:
            return modbus_write_registers(ctx, address, count, data);
    }
}

int write_function(uint32_t functionCode, uint8_t count) {
    if (!writes_allowed(functionCode)) return 0;
    // A count of 0 also takes the single form, which sends data[0].
    const bool single = count <= 1;
    if (functionCode == 1) {
        return single ? MODBUS_FC_WRITE_SINGLE_COIL : MODBUS_FC_WRITE_MULTIPLE_COILS;
    }
    return single ? MODBUS_FC_WRITE_SINGLE_REGISTER : MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

// For i = 3 this takes data[1] shifted right by 8, so 0x0100 gives 1; for i = 2 the shift is 0 and
// the cast drops the high byte, giving 0.
uint8_t slot_coil(const uint16_t* data, int i) {
    return static_cast<uint8_t>(data[i / 2] >> (8 * (i % 2)));
}
