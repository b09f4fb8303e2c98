// Tests of the test-support slaves themselves, with a plain libmodbus client: what the other
// suites rely on (answers, recorded writes, each misbehaviour, RTU over a pty, pymodbus).
#include "test_slave.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "pty_pair.h"
#include "pymodbus_slave.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// Checks the test slaves with a bare libmodbus client, so that a failure in the driver suites can
// be blamed on the driver and not on its peer. Client owns one libmodbus context: it sets the
// response timeout and unit id 1 at construction, then closes and frees the context when the test
// ends. Each test connects, sends requests, and compares the client's results with what the slave
// recorded. The fault tests keep one connection throughout, so an answer left over from one step
// must be flushed before the next.
struct Client {
    modbus_t* ctx;
    explicit Client(modbus_t* c, int timeoutMs = 300) : ctx(c) {
        // libmodbus takes seconds and microseconds and rejects a microsecond part of a million or
        // more, so timeoutMs must stay below 1000; 300 becomes 300000.
        modbus_set_response_timeout(ctx, 0, timeoutMs * 1000);
        modbus_set_slave(ctx, 1);
    }
    ~Client() {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};

TEST(TestSlave, AnswersReadsAndRecordsWrites) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    slave->set_registers(10, {0x1234, 0x5678});
    Client c(modbus_new_tcp("127.0.0.1", slave->port()));
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(c.ctx, 10, 2, regs), 2);
    EXPECT_EQ(regs[0], 0x1234);
    EXPECT_EQ(regs[1], 0x5678);
    const uint16_t words[2] = {7, 8};
    const uint8_t bits[3] = {1, 0, 1};
    ASSERT_EQ(modbus_write_register(c.ctx, 3, 42), 1);
    ASSERT_EQ(modbus_write_registers(c.ctx, 4, 2, words), 2);
    ASSERT_EQ(modbus_write_bit(c.ctx, 5, 1), 1);
    ASSERT_EQ(modbus_write_bits(c.ctx, 6, 3, bits), 3);
    const auto writes = slave->writes();
    // The earlier read is not counted here; it appears only in requests().
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].function, 6);
    EXPECT_EQ(writes[0].values, std::vector<uint16_t>({42}));
    EXPECT_EQ(writes[1].function, 16);
    EXPECT_EQ(writes[1].values, std::vector<uint16_t>({7, 8}));
    EXPECT_EQ(writes[2].function, 5);
    // A single coil is recorded as its wire word, 0xFF00 for on, while a multiple write is
    // recorded as one 0 or 1 per coil.
    EXPECT_EQ(writes[2].values, std::vector<uint16_t>({0xFF00}));
    EXPECT_EQ(writes[3].function, 15);
    EXPECT_EQ(writes[3].values, std::vector<uint16_t>({1, 0, 1}));
    // The two words went to registers 4 and 5, and the three bits to coils 6 to 8, so both checks
    // look at the last element.
    EXPECT_EQ(slave->holding_register(5), 8);
    EXPECT_TRUE(slave->coil(8));
    EXPECT_EQ(slave->requests().front().function, 3);
}

TEST(TestSlave, MisbehavesOnDemand) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    Client c(modbus_new_tcp("127.0.0.1", slave->port()), 200);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t reg = 0;

    slave->set_fault(Fault::Silent);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), -1);
    EXPECT_EQ(errno, ETIMEDOUT);

    slave->set_fault(Fault::Exception);
    slave->set_exception_code(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), -1);
    // libmodbus turns the exception code into an errno of its own, which tells a refusal from a
    // timeout.
    EXPECT_EQ(errno, EMBXILADD);

    slave->set_fault(Fault::Late);
    // 400 ms is beyond the client's 200 ms timeout, so the read fails although an answer is still
    // on its way.
    slave->set_late_by(400ms);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), -1);

    slave->set_fault(Fault::None);
    // The late answer must arrive before the flush, or it would still be there to be taken for the
    // reply to the next read.
    std::this_thread::sleep_for(500ms);
    modbus_flush(c.ctx);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), 1);

    // A fault this slave cannot commit is refused, not quietly answered as a good slave would.
    EXPECT_THROW(slave->set_fault(Fault::Trickle), std::invalid_argument);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), 1);

    slave->drop_connections();
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), -1);
    // The client does not reconnect by itself, so the count stays at one after the drop.
    EXPECT_EQ(slave->accepted_connections(), 1);
}

TEST(TestSlave, RtuOverPtyPair) {
    // Declared first, so the pty pair is destroyed last, after the client and the slave that use
    // its ends.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Unit 1 matches the id that Client sets; an RTU slave leaves requests for other units
    // unanswered.
    auto slave = TestSlave::rtu(pty.slave_end(), 1);
    ASSERT_TRUE(slave);
    slave->set_register(0, 0xBEEF);
    Client c(modbus_new_rtu(pty.master_end().c_str(), 115200, 'N', 8, 1));
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t reg = 0;
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 1, &reg), 1);
    EXPECT_EQ(reg, 0xBEEF);
}

TEST(PymodbusSlave, AnswersAndGoesSilent) {
    PymodbusSlave slave({0x1234, 0x5678});
    ASSERT_TRUE(slave.ok());
    Client c(modbus_new_tcp("127.0.0.1", slave.port()), 300);
    ASSERT_EQ(modbus_connect(c.ctx), 0);
    uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
    EXPECT_EQ(regs[1], 0x5678);
    slave.set_fault(Fault::Silent);
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), -1);
    slave.set_fault(Fault::None);
    slave.set_register(1, 99);
    modbus_flush(c.ctx);
    ASSERT_EQ(modbus_read_registers(c.ctx, 0, 2, regs), 2);
    // regs[1] held 0x5678 from the first read, so 99 can only come from a fresh answer after the
    // silence.
    EXPECT_EQ(regs[1], 99);
}

}  // namespace
