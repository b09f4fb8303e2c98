// The energy-meter bench loop: three fixed holding-register blocks from RTU slaves 1 and 2, each
// pair of registers logged as a float. Runs on the caller's thread; shares only the logger.
#include "bench/meter_loop.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "logging/logger.h"

namespace {

constexpr int kBaud = 9600;
constexpr char kParity = 'N';
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;
constexpr int kMaxBlockRegisters = 50;

// One block of one meter. Slave 1's second block reports its failure at DEBUG only, and slave
// 2's first block also reports the library's error text: that is how the bench output reads.
struct Block {
    int slave;
    int string;  // the block's number in the log texts, 1 to 3
    int start;
    int count;
    Logger::Level failLevel;
    bool failLogsErrorText;
};

constexpr Block kSlave1Blocks[] = {
    {1, 1, 99, 50, Logger::WARN, false},
    {1, 2, 149, 50, Logger::DEBUG, false},
    {1, 3, 199, 32, Logger::WARN, false},
};
constexpr Block kSlave2Blocks[] = {
    {2, 1, 99, 50, Logger::WARN, true},
    {2, 2, 149, 50, Logger::WARN, false},
    {2, 3, 199, 32, Logger::WARN, false},
};

// Owns the RTU context: closes the line if it was opened (restoring its settings and releasing
// the descriptor), then frees the context, on every way out of the loop.
class RtuContext {
  public:
    explicit RtuContext(modbus_t* ctx) : ctx_(ctx) {}
    ~RtuContext() {
        if (ctx_ == nullptr) return;
        if (connected_) modbus_close(ctx_);
        modbus_free(ctx_);
    }
    RtuContext(const RtuContext&) = delete;
    RtuContext& operator=(const RtuContext&) = delete;

    explicit operator bool() const { return ctx_ != nullptr; }
    modbus_t* get() const { return ctx_; }
    bool connect() {
        connected_ = modbus_connect(ctx_) == 0;
        return connected_;
    }

  private:
    modbus_t* ctx_;
    bool connected_ = false;
};

// The low register carries bits 0-15, the one after it bits 16-31.
float registers_to_float(uint16_t low, uint16_t high) {
    const uint32_t bits = (static_cast<uint32_t>(high) << 16) | low;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void read_block(modbus_t* ctx, const Block& block, uint16_t (&regs)[kMaxBlockRegisters]) {
    const int n = modbus_read_registers(ctx, block.start, block.count, regs);
    if (n == -1) {
        const int err = errno;
        if (block.failLogsErrorText) {
            Logger::log(Logger::WARN, "\n Read fail: %s \n", modbus_strerror(err));
        }
        Logger::log(block.failLevel, "\n Read fail- string-%d  \n", block.string);
        return;
    }
    Logger::log(Logger::DEBUG,
                " slave - %d || string - %d Float values from energy meter [%d - %d]:\n",
                block.slave, block.string, block.start, block.start + n - 1);
    for (int k = 0; k < n / 2; ++k) {
        Logger::log(Logger::DEBUG, "Float %d: %.2f\n", k,
                    static_cast<double>(registers_to_float(regs[2 * k], regs[2 * k + 1])));
    }
}

template <std::size_t N>
void read_blocks(modbus_t* ctx, const Block (&blocks)[N], uint16_t (&regs)[kMaxBlockRegisters]) {
    for (const Block& block : blocks) read_block(ctx, block, regs);
}

void run_loop(const char* device, const std::function<bool()>& keepGoing) {
    RtuContext ctx(modbus_new_rtu(device, kBaud, kParity, kDataBits, kStopBits));
    if (!ctx) {
        Logger::log(Logger::ERROR, "Unable to create the libmodbus context\n");
        return;
    }
    Logger::log(Logger::DEBUG, "\n Modbus slave id set = 1 \n");
    if (modbus_set_slave(ctx.get(), 1) == -1) {
        Logger::log(Logger::ERROR, "Invalid slave ID\n");
        return;
    }
    // A line that cannot be opened ends the bench run quietly; there is nothing to retry.
    if (!ctx.connect()) return;

    uint16_t regs[kMaxBlockRegisters];
    for (;;) {
        read_blocks(ctx.get(), kSlave1Blocks, regs);
        if (modbus_set_slave(ctx.get(), 2) == -1) {
            Logger::log(Logger::WARN, "Invalid slave ID \r\n");
            return;
        }
        Logger::log(Logger::DEBUG, "start Reading Slave id :-2");
        // The meters' own pace, not the driver's run: nothing here watches the run flag.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        read_blocks(ctx.get(), kSlave2Blocks, regs);
        if (modbus_set_slave(ctx.get(), 1) == -1) {
            Logger::log(Logger::WARN, "Invalid slave ID \r\n");
            return;
        }
        if (!keepGoing()) return;
    }
}

}  // namespace

void meter_reading_loop(const char* device, const std::function<bool()>& keepGoing) noexcept {
    try {
        run_loop(device, keepGoing);
    } catch (...) {
        // Only a throwing keepGoing gets here; the guard has already freed the context.
    }
}
