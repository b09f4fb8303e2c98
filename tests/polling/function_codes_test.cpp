// Function-code dispatch against the in-process test slave: which Modbus function each
// FunctionCode and count give, what goes on the wire, and what is refused without a request.
#include "polling/function_codes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "logging/logger.h"
#include "test_slave.h"

using namespace mbm_test;

namespace {

// Each test gets a fresh loopback slave and its own libmodbus connection, so nothing carries over
// between tests. The tests call modbus_write_data and modbus_read_data directly, with no poll
// thread in between, on a record that string_with fills. They then compare the return value with
// what the slave recorded, which shows both the function chosen and whether a request went out at
// all.
class FunctionCodes : public ::testing::Test {
  protected:
    void SetUp() override {
        slave_ = TestSlave::tcp();
        ASSERT_TRUE(slave_);
        ctx_ = modbus_new_tcp("127.0.0.1", slave_->port());
        // Zero seconds plus 300000 microseconds: a request without an answer fails after 300 ms.
        modbus_set_response_timeout(ctx_, 0, 300000);
        ASSERT_EQ(modbus_connect(ctx_), 0);
    }
    void TearDown() override {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    // The record is static and refilled by each call, so a returned reference holds its values
    // only until the next call; use it at once and never keep two.
    static ModbusStringRecord& string_with(uint32_t fc, uint32_t start = 0, uint32_t no = 1) {
        static ModbusStringRecord s;
        clear_string_record(s);
        std::strcpy(s.InterfaceName, "tcp1");
        s.FunctionCode = fc;
        s.StartAddr = start;
        s.No = no;
        return s;
    }
    std::unique_ptr<TestSlave> slave_;
    modbus_t* ctx_ = nullptr;
};

TEST_F(FunctionCodes, WritesPickTheFunctionFromCodeAndCount) {
    // Coil data is packed one coil per byte, low byte first: 0x0100 with count 2 gives coils 0 and
    // 1. A single coil takes the whole word instead, 0xFF00 for on. Count 0 writes one register,
    // like count 1.
    const struct {
        uint32_t fc;
        uint8_t count;
        std::vector<uint16_t> data;
        int function;
        std::vector<uint16_t> onWire;
    } cases[] = {
        {3, 1, {0x1234, 0x5678}, 6, {0x1234}},
        {3, 0, {0x1234}, 6, {0x1234}},
        {3, 2, {0x1234, 0x5678}, 16, {0x1234, 0x5678}},
        {1, 1, {0xFF00}, 5, {0xFF00}},
        {1, 1, {0}, 5, {0}},
        {1, 2, {0x0100}, 15, {0, 1}},
        {1, 3, {0x0001, 0x0001}, 15, {1, 0, 1}},
    };
    for (const auto& c : cases) {
        slave_->clear_requests();
        uint16_t data[PENDING_WRITE_WORDS] = {};
        std::copy(c.data.begin(), c.data.end(), data);
        // The record's No stays 1 here, so the choice between single and multiple write rests on
        // the count argument.
        const int rc = modbus_write_data(ctx_, string_with(c.fc), data, 40, c.count);
        EXPECT_NE(rc, -1) << "fc " << c.fc << " count " << int(c.count);
        const auto writes = slave_->writes();
        ASSERT_EQ(writes.size(), 1u) << "fc " << c.fc << " count " << int(c.count);
        EXPECT_EQ(writes[0].function, c.function);
        EXPECT_EQ(writes[0].address, 40);
        EXPECT_EQ(writes[0].values, c.onWire) << "fc " << c.fc << " count " << int(c.count);
    }
}

TEST_F(FunctionCodes, RefusedCodesSendNothing) {
    uint16_t data[PENDING_WRITE_WORDS] = {1};
    uint16_t registers[READ_BUFFER_ENTRIES];
    uint8_t coils[READ_BUFFER_ENTRIES];
    for (uint32_t fc : {0u, 2u, 4u, 5u}) {
        EXPECT_EQ(modbus_write_data(ctx_, string_with(fc), data, 0, 1), -1) << fc;
    }
    for (uint32_t fc : {0u, 5u, 6u}) {
        EXPECT_EQ(modbus_read_data(ctx_, string_with(fc), registers, coils), -1) << fc;
    }
    // More than the buffers or one request can take is refused before the wire too.
    EXPECT_EQ(modbus_read_data(ctx_, string_with(3, 0, 126), registers, coils), -1);
    EXPECT_EQ(modbus_read_data(ctx_, string_with(1, 0, 257), registers, coils), -1);
    EXPECT_EQ(slave_->request_count(), 0);
}

TEST_F(FunctionCodes, ReadsFillTheRightBuffer) {
    slave_->set_input_registers(10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    slave_->set_registers(0, std::vector<uint16_t>(125, 0xABCD));
    slave_->set_coil(3, true);
    slave_->set_discrete_input(4, true);
    uint16_t registers[READ_BUFFER_ENTRIES] = {};
    uint8_t coils[READ_BUFFER_ENTRIES] = {};
    EXPECT_EQ(modbus_read_data(ctx_, string_with(4, 10, 10), registers, coils), 10);
    EXPECT_EQ(registers[9], 10);
    EXPECT_EQ(modbus_read_data(ctx_, string_with(3, 0, 125), registers, coils), 125);
    EXPECT_EQ(registers[124], 0xABCD);
    EXPECT_EQ(modbus_read_data(ctx_, string_with(1, 0, 256), registers, coils), 256);
    EXPECT_EQ(coils[3], 1);
    // Results start at index 0 whatever the start address: input 4 lands in coils[0], which the
    // coil read before had left at 0.
    EXPECT_EQ(modbus_read_data(ctx_, string_with(2, 4, 1), registers, coils), 1);
    EXPECT_EQ(coils[0], 1);
    const auto requests = slave_->requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].function, 4);
    EXPECT_EQ(requests[1].function, 3);
    EXPECT_EQ(requests[2].function, 1);
    EXPECT_EQ(requests[3].function, 2);
}

}  // namespace
