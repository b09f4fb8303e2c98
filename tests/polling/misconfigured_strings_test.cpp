// Strings and tags the poll cycle cannot serve as configured; none may tear down a healthy link.
// Test thread plus the poll threads it starts and joins.
#include <climits>

#include "poll_fixture.h"
#include "polling/tag_updates.h"
#include "support/free_port.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// Gives each test a live TCP slave on top of the PollFixture setup. A test registers interfaces,
// strings and tags, then runs the poll threads between start_run and stop_run, or calls the setup
// functions directly, and compares tag quality, the slave's own record and the log.
class Misconfigured : public PollFixture {
  protected:
    void SetUp() override {
        PollFixture::SetUp();
        slave_ = TestSlave::tcp();
        ASSERT_TRUE(slave_);
    }
    // Static, so that the captureless lambdas handed to wait_until can call it while the poll
    // threads are still running.
    static int live_log_count(const std::string& text) { return log_count(text); }
    std::unique_ptr<TestSlave> slave_;
};

TEST_F(Misconfigured, RefusedAndOverlongStringsMarkTagsWithoutCountingTowardReconnects) {
    add_tcp_interface("tcp1", slave_->port(), 200);
    // 126 is one more than the 125 registers a Modbus read may ask for. 257 coils would fit the
    // protocol's limit of 2000, so that refusal has to come from a tighter limit in the driver.
    const int longRegs = add_string("longRegs", "tcp1", 1, 3, 0, 126);
    const int longCoils = add_string("longCoils", "tcp1", 1, 1, 0, 257);
    const int fc5 = add_string("fc5", "tcp1", 1, 5, 0, 1);
    const int fc0 = add_string("fc0", "tcp1", 1, 0, 0, 1);
    const int tags[] = {add_tag("a", longRegs, 0, 1.5), add_tag("b", longCoils, 0, 2.5),
                        add_tag("c", fc5, 0, 3.5), add_tag("d", fc0, 0, 4.5)};
    // Function code 5 writes a coil and cannot read, so the string's reads and both of these
    // queued writes are refused. The writes carry one and two values, at addresses 3 and 4.
    queue_write(fc5, 3, {1}, 1);
    queue_write(fc5, 4, {1, 2}, 2);

    start_run();
    // Two full passes: six refusals or overlong reads each, enough to reconnect if they counted.
    ASSERT_TRUE(
        wait_until([] { return live_log_count("Unsupported function code: 0") >= 2; }, 5000ms));
    stop_run();
    const double inits[] = {1.5, 2.5, 3.5, 4.5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tag(tags[i]).quality, 0x40) << i;
        EXPECT_EQ(tag(tags[i]).value, inits[i]) << i;
    }
    // The slave accepted one connection and saw no request: each refusal happens before anything
    // is sent, and none of them makes the driver reconnect.
    EXPECT_EQ(slave_->request_count(), 0);
    EXPECT_EQ(slave_->accepted_connections(), 1);
    EXPECT_EQ(g_connections[0].failureCount, 0);
    drain_log();
    EXPECT_EQ(log_count("consecutive"), 0);
    EXPECT_EQ(log_count("[tcp1] String longRegs asks for 126 items"), 1);  // once per run
    EXPECT_EQ(log_count("[tcp1] String longCoils asks for 257 items"), 1);
    EXPECT_GE(log_count("[tcp1] Unsupported function code: 5"), 2);
    // This text names no function code, so fc5 and fc0 both add to the count: two strings times
    // two passes gives at least four lines, each with the fail count still at 0.
    EXPECT_GE(log_count("[tcp1] Read failed for slave 1: refused by the driver: no read for this "
                        "function code | connection fail count : 0 "),
              4);
    EXPECT_EQ(log_count("[tcp1] Unknown read function code: 5"), 2);  // the queue drains once
    EXPECT_EQ(log_count("[tcp1] Write failed for slave 1 at addr 4: refused by the driver: no "
                        "write for this function code | connection fail count: 0"),
              1);
    // A refused write leaves the queue rather than waiting for a retry; otherwise the exact counts
    // above would grow with each pass.
    EXPECT_EQ(g_modbusStrs[fc5].pendingCount, 0);
}

TEST_F(Misconfigured, TagsOutsideTheBlockReadAsFailedAndAreWarnedAbout) {
    slave_->set_registers(100, {1, 2, 3, 4});
    add_tcp_interface("tcp1", slave_->port(), 200);
    // The block covers registers 100 to 103. With two registers per tag, 102 is the last address
    // that fits (102 and 103), 103 would also need 104, and 99 lies before the start.
    const int floats = add_string("floats", "tcp1", 1, 3, 100, 4, 17);  // two registers per tag
    // Two coils from address 0 make 1 the last valid address and 2 the first one outside.
    const int coils = add_string("coils", "tcp1", 1, 1, 0, 2);
    const int below = add_tag("below", floats, 99, 7.0);
    const int lastPair = add_tag("lastPair", floats, 102);
    const int halfOut = add_tag("halfOut", floats, 103, 8.0);
    const int lastCoil = add_tag("lastCoil", coils, 1);
    const int pastCoil = add_tag("pastCoil", coils, 2, 9.0, 1);

    start_run();
    ASSERT_TRUE(
        wait_until([] { return live_log_count("Invalid offset for tag below") >= 2; }, 5000ms));
    stop_run();
    EXPECT_EQ(tag(lastPair).quality, 0);
    EXPECT_NE(tag(lastPair).timestamp, 0);
    EXPECT_EQ(tag(lastCoil).quality, 0);
    // A timestamp of 0 shows that these tags were never refreshed, even though the reads of their
    // strings succeeded.
    for (int h : {below, halfOut, pastCoil}) {
        EXPECT_EQ(tag(h).quality, 0x40) << h;
        EXPECT_EQ(tag(h).timestamp, 0) << h;
    }
    EXPECT_EQ(tag(below).value, 7.0);
    EXPECT_EQ(tag(halfOut).value, 8.0);
    // The init value 9.0 is not applied here: pastCoil was added with 1 as its last argument, so
    // it keeps the 0.0 it had, while below and halfOut fall back to their init values.
    EXPECT_EQ(tag(pastCoil).value, 0.0);  // retained
    drain_log();
    EXPECT_GE(log_count("Invalid offset for tag below (addr 99)"), 2);  // after every read
    EXPECT_EQ(
        log_count("[tcp1] Tag halfOut (addr 103) lies outside the 4 items read by string floats"),
        1);
    EXPECT_EQ(
        log_count("[tcp1] Tag pastCoil (addr 2) lies outside the 2 items read by string coils"), 1);
    // No log line may mention lastPair: a tag that ends exactly on the block's last register must
    // not be warned about.
    EXPECT_EQ(log_count("lastPair"), 0);
}

TEST_F(Misconfigured, DuplicateInterfaceNameServesEachStringFromTheFirstOnly) {
    auto second = TestSlave::tcp();
    ASSERT_TRUE(second);
    add_tcp_interface("dup", slave_->port(), 200);
    add_tcp_interface("dup", second->port(), 200);
    const int s = add_string("s", "dup", 1, 3, 0, 1);
    add_tag("t", s, 0);
    queue_write(s, 0, {5}, 1);
    start_run();
    // Four requests are the one queued write and at least three reads, so polling has gone on well
    // past the write by the time the second slave is checked for traffic.
    ASSERT_TRUE(slave_->wait_for_requests(4, 5000ms));
    stop_run();
    EXPECT_EQ(slave_->writes().size(), 1u);
    EXPECT_EQ(second->request_count(), 0);
    drain_log();
    const std::string line =
        "[dup] Another interface has the same Name and serves its strings "
        "(127.0.0.1:" +
        std::to_string(slave_->port()) +
        "); this connection of 127.0.0.1:" + std::to_string(second->port()) + " serves none";
    EXPECT_EQ(log_count(line), 1);
}

TEST_F(Misconfigured, SetupMarksStringsNoThreadWillServe) {
    add_tcp_interface("good", slave_->port(), 200);
    add_tcp_interface("noctx", 502, 200, 0, "127.000.000.0001");  // too long for the library
    add_serial_interface("badserial", "/dev/null", 200, 0);       // baud 0 is refused
    const int served = add_string("served", "good", 1, 3, 0, 1);
    const int orphanCtx = add_string("orphanCtx", "noctx", 1, 3, 0, 1);
    const int orphanName = add_string("orphanName", "nowhere", 1, 3, 0, 1);
    // The final 0 disables this string. It names a missing interface just as orphanName does, yet
    // its tag must keep quality 0, because only enabled strings are marked.
    const int disabled = add_string("disabled", "nowhere", 1, 3, 0, 1, 4, 0);
    const int a = add_tag("a", served, 0, 1.0);
    const int b = add_tag("b", orphanCtx, 0, 2.0, 0, 4);
    const int c = add_tag("c", orphanName, 0, 3.0, 1);
    const int d = add_tag("d", disabled, 0, 4.0);

    // No poll thread runs in this test. The connections have to be set up first, since a string
    // counts as unserved only once it is known which interfaces obtained one.
    initialize_modbus_connections();
    mark_unserved_strings();
    ASSERT_EQ(g_connectionCount.load(), 1);
    EXPECT_STREQ(g_connections[0].interfaceCopy.Name, "good");
    EXPECT_EQ(g_interfaces[0].linkUp.load(), 1);
    EXPECT_EQ(g_interfaces[1].linkUp.load(), 0);
    EXPECT_EQ(g_interfaces[2].linkUp.load(), 0);
    EXPECT_EQ(tag(a).quality, 0);
    // 0x44 is the failure bit 0x40 combined with the 4 given to add_tag, so marking a tag as
    // failed keeps the bits that were already set.
    EXPECT_EQ(tag(b).quality, 0x44);
    EXPECT_EQ(tag(b).value, 2.0);
    EXPECT_EQ(tag(c).quality, 0x40);
    EXPECT_EQ(tag(c).value, 0.0);
    EXPECT_EQ(tag(d).quality, 0);
    release_modbus_connections();
    EXPECT_EQ(g_connectionCount.load(), 0);
    drain_log();
    // One line each for noctx and badserial, the two interfaces for which the library refuses to
    // create a context.
    EXPECT_EQ(log_count("Unable to create the libmodbus context"), 2);
    EXPECT_EQ(log_count("Failed to create TCP Modbus ctx for 127.000.000.0001"), 1);
    EXPECT_EQ(log_count("Failed to create serial Modbus ctx for /dev/null"), 1);
    EXPECT_EQ(log_count("TCP Modbus ctx created for 127.0.0.1"), 1);
    EXPECT_EQ(log_count("String orphanName is served by no connection"), 1);
}

// PollDelay in milliseconds times 1000 overflows 32 bits; the pause must still be long, and stop()
// must still cut it short.
TEST_F(Misconfigured, HugePollDelayPausesAndStopWakesIt) {
    // INT32_MAX times 1000 is 2147483647000, whose low 32 bits read as a signed number are -1000,
    // so a truncated product would give no pause at all. The true pause is almost 25 days.
    add_tcp_interface("tcp1", slave_->port(), 200, INT32_MAX);
    const int s = add_string("s", "tcp1", 1, 3, 0, 1);
    add_tag("t", s, 0);
    start_run();
    ASSERT_TRUE(slave_->wait_for_requests(1, 10000ms));
    std::this_thread::sleep_for(1500ms);
    // Still one request after 1.5 s shows that the pause is really being waited out; without one,
    // the string would have been read again by now.
    EXPECT_EQ(slave_->request_count(), 1);
    const auto before = std::chrono::steady_clock::now();
    stop_run();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_F(Misconfigured, UnreachableSlaveReconnectsEveryFifthFailureAndLogsEachFailedReconnect) {
    slave_.reset();
    // With the fixture's slave gone, nothing should listen on this port, so connects are refused
    // at once instead of timing out.
    const int port = free_tcp_port();
    add_tcp_interface("gone", port, 100);
    // Five strings on one interface make five failed reads in a single pass, just enough to
    // trigger a reconnect.
    for (int i = 0; i < 5; ++i) add_string(("s" + std::to_string(i)).c_str(), "gone", 1, 3, 0, 1);
    start_run();
    ASSERT_TRUE(wait_until([] { return live_log_count("[gone] Reconnect failed") >= 1; }, 5000ms));
    stop_run();
    // The count starts again after each reconnect attempt, even a failed one, so it stays below 5.
    EXPECT_LT(g_connections[0].failureCount, 5);
    EXPECT_EQ(g_interfaces[0].linkUp.load(), 0);
    drain_log();
    EXPECT_EQ(log_count("[gone] Initial connection failed: Connection refused --> 111 "), 1);
    // Equal counts tie each group of five failures to exactly one reconnect attempt, however many
    // groups the run got through.
    EXPECT_EQ(log_count("[gone] Reconnect failed: Connection refused"),
              log_count("[gone] 5 consecutive read failures"));
}

// A negative SlaveTimeout acts as 0, which the library refuses, so its default timeout holds;
// taken as unsigned seconds, -2000 ms would wait 136 years for a silent slave.
TEST_F(Misconfigured, NegativeSlaveTimeoutStillTimesOut) {
    slave_->set_fault(Fault::Silent);
    add_tcp_interface("tcp1", slave_->port(), -2000);
    const int s = add_string("s", "tcp1", 1, 3, 0, 1);
    const int t = add_tag("t", s, 0);
    start_run();
    // The default response timeout of libmodbus is half a second, so 5 s leaves ample room for the
    // read to fail and the tag to be marked.
    EXPECT_TRUE(wait_tag(
        t, [](const TagView& v) { return v.quality == 0x40; }, 5000ms));
    stop_run();
}

TEST(CheckTcpAlive, TellsDeadSocketsFromLiveOnes) {
    EXPECT_EQ(check_tcp_alive(-1), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_EQ(check_tcp_alive(pipeEnds[1]), 1);  // ENOTSOCK is no sign of a dead link
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave->port());
    ASSERT_EQ(modbus_connect(ctx), 0);
    EXPECT_EQ(check_tcp_alive(modbus_get_socket(ctx)), 1);
    // modbus_connect can return before the slave has accepted the connection. Dropping connections
    // earlier could miss this one and leave the socket alive.
    ASSERT_TRUE(wait_until([&] { return slave->accepted_connections() == 1; }, 10000ms));
    slave->drop_connections();
    // The close reaches this end a little later, so the check is repeated until it notices.
    EXPECT_TRUE(wait_until([&] { return check_tcp_alive(modbus_get_socket(ctx)) == 0; }, 10000ms));
    // modbus_free releases only the context, so the socket has to be closed first or its
    // descriptor would leak.
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace
