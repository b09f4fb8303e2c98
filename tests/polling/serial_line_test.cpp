// The poll cycle over a serial line: an RTU slave on one end of a socat pty pair, the driver's
// poll thread on the other; and a serial device that does not exist.
#include "poll_fixture.h"
#include "pty_pair.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

using SerialLine = PollFixture;

TEST_F(SerialLine, ReadsAndWritesAnRtuSlave) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto slave = TestSlave::rtu(pty.slave_end(), 7);
    ASSERT_TRUE(slave);
    slave->set_registers(0, {0x1234, 0x5678});
    add_serial_interface("rtu1", pty.master_end(), 300);
    const int s = add_string("s", "rtu1", 7, 3, 0, 2);
    const int other = add_string("other", "rtu1", 8, 3, 0, 1);  // nobody answers unit 8
    const int a = add_tag("a", s, 0);
    const int b = add_tag("b", s, 1);
    const int silent = add_tag("silent", other, 0, 6.0);
    queue_write(s, 1, {0x4242}, 1);
    start_run();
    ASSERT_TRUE(wait_tag(b, [](const TagView& t) { return t.value == 0x4242 && t.quality == 0; }));
    ASSERT_TRUE(wait_tag(silent, [](const TagView& t) { return t.quality == 0x40; }));
    stop_run();
    EXPECT_EQ(tag(a).value, 0x1234);
    EXPECT_EQ(tag(silent).value, 6.0);
    EXPECT_EQ(g_interfaces[0].linkUp.load(), 1);
    const auto writes = slave->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].function, 6);
}

TEST_F(SerialLine, MissingDeviceTakesTheLinkDown) {
    add_serial_interface("rtu1", "/tmp/mbm-no-such-serial-device", 100);
    const int s = add_string("s", "rtu1", 1, 3, 0, 1);
    const int t = add_tag("t", s, 0);
    start_run();
    EXPECT_EQ(g_connectionCount.load(), 1);
    ASSERT_TRUE(wait_tag(t, [](const TagView& v) { return v.quality == 0x40; }));
    stop_run();
    EXPECT_EQ(g_interfaces[0].linkUp.load(), 0);
    drain_log();
    EXPECT_EQ(log_count("[rtu1] Initial connection failed: No such file or directory --> 2 "), 1);
}

}  // namespace
